/*
 * Checks print requests and turns an accepted one into a queued job, which enqueue_job stores,
 * sends to the channel and announces. Creations with a client id begin with known_or_bad_id, then
 * check the fields, then the image if there is one, and look for the assigned device last. The two
 * test creations take their sizes from the settings and make a new UUID. The early look for a
 * known id is a shortcut: two equal requests may both get past it, and JobStore::add settles that
 * under its lock.
 */
#include "jobs/job_creation.h"

#include <cstring>

#include "base/base64.h"
#include "base/random.h"

namespace kv {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Both times come from one clock reading, so a new job has created_at equal to updated_at. The
// values follow the member order of JobMeta.
JobMeta new_job(const Clock& clock, std::string job_id, JobSpec spec, std::string device_id) {
  const std::uint64_t now = clock.now_unix_ms();
  return JobMeta{std::move(job_id),
                 std::move(spec),
                 JobState::Queued,
                 std::nullopt,
                 0,
                 now,
                 now,
                 std::move(device_id),
                 false};
}

std::expected<void, ApiError> require(bool ok, std::string_view field, std::string_view message) {
  if (!ok) return std::unexpected(api_error_invalid_field(field, message));
  return {};
}

// What every creation with a client job id checks first: the id's form, then
// whether the id is known, answered at once with its job's state so that a
// repeated request gets the first one's answer whatever its other fields.
std::optional<std::expected<JobAccepted, ApiError>> known_or_bad_id(const JobContext& ctx,
                                                                    std::string_view job_id) {
  // An empty outer optional means "go on". A filled one is the final answer, whether an error or
  // the known job, and the caller returns it as it is.
  if (auto ok = check_job_id(job_id); !ok) return std::unexpected(ok.error());
  if (auto existing = find_job(ctx.jobs, job_id)) {
    return JobAccepted{existing->job_id, existing->state};
  }
  return std::nullopt;
}

}  // namespace

// Built at the first call and shared afterwards. "kind" uses the same name table as the record
// file, so a request and its stored job spell it alike.
const RecordSchema<ReceiptRequest>& receipt_request_schema() {
  static const auto schema = RecordSchema<ReceiptRequest>("struct ReceiptRequest")
                                 .field("jobId", &ReceiptRequest::job_id)
                                 .field("png", &ReceiptRequest::png)
                                 .field("widthDots", &ReceiptRequest::width_dots)
                                 .field("copies", &ReceiptRequest::copies)
                                 .field("cut", &ReceiptRequest::cut)
                                 .field("openDrawer", &ReceiptRequest::open_drawer)
                                 .field("kind", &ReceiptRequest::kind, kReceiptKindNames);
  return schema;
}

const RecordSchema<LabelRequest>& label_request_schema() {
  static const auto schema = RecordSchema<LabelRequest>("struct LabelRequest")
                                 .field("jobId", &LabelRequest::job_id)
                                 .field("png", &LabelRequest::png)
                                 .field("widthMm", &LabelRequest::width_mm)
                                 .field("heightMm", &LabelRequest::height_mm)
                                 .field("dpi", &LabelRequest::dpi)
                                 .field("copies", &LabelRequest::copies);
  return schema;
}

// An absent pin stays empty here, so that create_drawer_job can tell it from a given one and take
// the pin from the settings.
const RecordSchema<DrawerRequest>& drawer_request_schema() {
  static const auto schema = RecordSchema<DrawerRequest>("struct DrawerRequest")
                                 .field("jobId", &DrawerRequest::job_id)
                                 .field("pin", &DrawerRequest::pin);
  return schema;
}

// Tests the decoded size, not the length of the base64 text: 6,291,456 bytes pass and one more is
// refused. Beyond the signature the image content is not examined here.
std::expected<std::string, ApiError> check_png(std::string_view base64_text) {
  auto bytes = decode_base64_image(base64_text);
  if (!bytes) return std::unexpected(api_error_invalid_field("png", kMsgImageNotBase64));
  if (bytes->size() > kMaxImageBytes) {
    return std::unexpected(api_error_invalid_field("png", kMsgImageTooLarge));
  }
  // The length test comes first so that memcmp never reads past the end; a 7-byte image is refused
  // without comparing.
  if (bytes->size() < 8 || std::memcmp(bytes->data(), kPngSignature, 8) != 0) {
    return std::unexpected(api_error_invalid_field("png", kMsgImageNotPng));
  }
  // The string lives inside the expected, so a plain return would copy the whole image; the move
  // avoids that.
  return std::move(*bytes);
}

// Returns the assigned device id on success; the error is for a role without a device.
std::expected<std::string, ApiError> receipt_role_missing(const std::optional<std::string>& device_id) {
  if (!device_id) return std::unexpected(api_error_role_not_assigned(kRoleWordReceipt));
  return *device_id;
}

std::expected<std::string, ApiError> label_role_missing(const std::optional<std::string>& device_id) {
  if (!device_id) return std::unexpected(api_error_role_not_assigned(kRoleWordLabel));
  return *device_id;
}

std::expected<JobAccepted, ApiError> create_receipt_job(const JobContext& ctx, const ReceiptRequest& req) {
  if (auto early = known_or_bad_id(ctx, req.job_id)) return *early;
  // Two exact widths are accepted, not a range: 500 is refused here although check_spec_maxima
  // would let it pass.
  if (auto ok = require(req.width_dots == 384 || req.width_dots == kMaxReceiptWidthDotsAccepted, "widthDots",
                        kMsgFieldWidthDots);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = require(req.copies >= 1 && req.copies <= kMaxReceiptCopies, "copies", kMsgFieldCopiesReceipt);
      !ok)
    return std::unexpected(ok.error());
  auto png = check_png(req.png.view());
  if (!png) return std::unexpected(png.error());
  // The device id is copied into the job, so a later change of the role does not alter this
  // record. requeue_job looks the role up again.
  auto device = receipt_role_missing(config_snapshot(ctx.config).roles.receipt.device_id);
  if (!device) return std::unexpected(device.error());
  JobSpec spec{JobSpec::Receipt{req.width_dots, req.copies, req.cut, req.open_drawer, req.kind}};
  return enqueue_job(ctx.jobs, ctx.job_tx, ctx.events, new_job(ctx.jobs.clock(), req.job_id, spec, *device),
                     *png);
}

std::expected<JobAccepted, ApiError> create_label_job(const JobContext& ctx, const LabelRequest& req) {
  if (auto early = known_or_bad_id(ctx, req.job_id)) return *early;
  // The four results are computed before the loop starts, and the first failure in list order is
  // returned: width 5 with dpi 250 reports the width. The checks are cheap, and the costly image
  // decoding waits until all of them pass.
  for (const auto& ok : {
           require(req.width_mm >= 10 && req.width_mm <= kMaxLabelWidthMm, "widthMm", kMsgFieldWidthMm),
           require(req.height_mm >= 10 && req.height_mm <= kMaxLabelHeightMm, "heightMm", kMsgFieldHeightMm),
           require(req.dpi == 203 || req.dpi == kMaxLabelDpi, "dpi", kMsgFieldDpi),
           require(req.copies >= 1 && req.copies <= kMaxLabelCopies, "copies", kMsgFieldCopiesLabel),
       }) {
    if (!ok) return std::unexpected(ok.error());
  }
  auto png = check_png(req.png.view());
  if (!png) return std::unexpected(png.error());
  auto device = label_role_missing(config_snapshot(ctx.config).roles.label.device_id);
  if (!device) return std::unexpected(device.error());
  JobSpec spec{JobSpec::Label{req.width_mm, req.height_mm, req.dpi, req.copies}};
  return enqueue_job(ctx.jobs, ctx.job_tx, ctx.events, new_job(ctx.jobs.clock(), req.job_id, spec, *device),
                     *png);
}

std::expected<JobAccepted, ApiError> create_drawer_job(const JobContext& ctx, const DrawerRequest& req) {
  if (auto early = known_or_bad_id(ctx, req.job_id)) return *early;
  // One snapshot supplies both the pin and the device, so the two belong to the same settings.
  const Config settings = config_snapshot(ctx.config);
  // A pin in the request wins over the configured one. The check below covers both sources, so a
  // configured pin of 3 is refused as well.
  const std::uint8_t pin = req.pin.value_or(settings.roles.drawer.pin);
  if (auto ok = require(pin == 2 || pin == 5, "pin", kMsgFieldPin); !ok) return std::unexpected(ok.error());
  // The drawer is opened through the receipt printer, so that role's device is needed, while the
  // error names the drawer.
  if (!settings.roles.receipt.device_id) {
    return std::unexpected(api_error_role_not_assigned(kRoleWordDrawer));
  }
  JobSpec spec{JobSpec::Drawer{pin}};
  return enqueue_job(ctx.jobs, ctx.job_tx, ctx.events,
                     new_job(ctx.jobs.clock(), req.job_id, spec, *settings.roles.receipt.device_id),
                     std::nullopt);
}

// There is no client id to recognise a repeat by, so every successful call queues another job.
std::expected<JobAccepted, ApiError> create_test_receipt_job(const JobContext& ctx) {
  const Config settings = config_snapshot(ctx.config);
  auto device = receipt_role_missing(settings.roles.receipt.device_id);
  if (!device) return std::unexpected(device.error());
  JobSpec spec{JobSpec::TestReceipt{settings.roles.receipt.width_dots}};
  return enqueue_job(ctx.jobs, ctx.job_tx, ctx.events,
                     new_job(ctx.jobs.clock(), uuid_text(new_uuid_v4()), spec, *device), std::nullopt);
}

std::expected<JobAccepted, ApiError> create_test_label_job(const JobContext& ctx) {
  const Config settings = config_snapshot(ctx.config);
  auto device = label_role_missing(settings.roles.label.device_id);
  if (!device) return std::unexpected(device.error());
  const auto& l = settings.roles.label;
  // Sizes and device come from the same snapshot, so a settings change in between cannot mix old
  // and new values.
  JobSpec spec{JobSpec::TestLabel{l.width_mm, l.height_mm, l.dpi}};
  return enqueue_job(ctx.jobs, ctx.job_tx, ctx.events,
                     new_job(ctx.jobs.clock(), uuid_text(new_uuid_v4()), spec, *device), std::nullopt);
}

}  // namespace kv
