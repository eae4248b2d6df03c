/*
 * Converts job records to and from their file text and derives the titles and summaries shown for
 * them. Code that depends on what a job prints goes through std::visit with a local struct holding
 * one overload per alternative, so a new alternative without an overload fails to compile. Writing
 * runs from save_job through write_job_meta to spec_text. Reading runs through the static schemas
 * into a JobFile, which read_job_meta then moves into a JobMeta. Writer and schemas are separate
 * code, so a key or name changed on one side must change on the other.
 */
#include "jobs/job.h"

#include <initializer_list>
#include <tuple>

#include "base/files.h"
#include "error/api_error.h"
#include "json/reader.h"

namespace kv {

// The enum value is the index, so kJobStateNames must keep the order of JobState: Printing is 1
// and gives "printing". There is no range check, so s must be a declared state.
std::string_view job_state_name(JobState s) { return kJobStateNames[static_cast<int>(s)]; }

// The states left out are Done and Failed, which JobStore::prune_finished tests by name. A new
// state needs a decision in both places.
bool is_active(JobState s) { return s == JobState::Queued || s == JobState::Printing || s == JobState::Stuck; }

namespace {

// The first of (value, largest, message) whose value is above its largest.
std::expected<void, std::string> first_above(
    std::initializer_list<std::tuple<std::uint64_t, std::uint64_t, std::string_view>> checks) {
  // The list order decides which message is given when several values are too large. The 64-bit
  // tuple members let 8-bit copies and 32-bit sizes share one loop.
  for (const auto& [value, largest, message] : checks) {
    // The largest value itself passes: a receipt width of 576 is accepted here and 577 returns its
    // message.
    if (value > largest) return std::unexpected(std::string(message));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_spec_maxima(const JobSpec& spec) {
  struct Check {
    std::expected<void, std::string> operator()(const JobSpec::Receipt& r) const {
      return first_above({{r.width_dots, kMaxReceiptWidthDotsAccepted, kMsgFieldWidthDots},
                          {r.copies, kMaxReceiptCopies, kMsgFieldCopiesReceipt}});
    }
    std::expected<void, std::string> operator()(const JobSpec::Label& l) const {
      // Same order as the checks in create_label_job, so a label that is 121 mm wide at 600 dpi
      // gets the width message in both places.
      return first_above({{l.width_mm, kMaxLabelWidthMm, kMsgFieldWidthMm},
                          {l.height_mm, kMaxLabelHeightMm, kMsgFieldHeightMm},
                          {l.dpi, kMaxLabelDpi, kMsgFieldDpi},
                          {l.copies, kMaxLabelCopies, kMsgFieldCopiesLabel}});
    }
    // A drawer job has neither a size nor a copy count, so its pin passes through here unchecked.
    std::expected<void, std::string> operator()(const JobSpec::Drawer&) const { return {}; }
    std::expected<void, std::string> operator()(const JobSpec::TestReceipt& t) const {
      return first_above({{t.width_dots, kMaxReceiptWidthDotsAccepted, kMsgFieldWidthDots}});
    }
    std::expected<void, std::string> operator()(const JobSpec::TestLabel& t) const {
      return first_above({{t.width_mm, kMaxLabelWidthMm, kMsgFieldWidthMm},
                          {t.height_mm, kMaxLabelHeightMm, kMsgFieldHeightMm},
                          {t.dpi, kMaxLabelDpi, kMsgFieldDpi}});
    }
  };
  return std::visit(Check{}, spec.value);
}

// The titles are string literals, so the returned view stays valid after the spec is gone.
std::string_view job_title(const JobSpec& spec) {
  struct Title {
    std::string_view operator()(const JobSpec::Receipt& r) const {
      switch (r.kind) {
        case ReceiptKind::Kitchen: return "Comanda";
        case ReceiptKind::Report: return "Reporte";
        // Leaves the switch for the shared return below, which gives every path through the
        // function a value.
        case ReceiptKind::Receipt: break;
      }
      return "Factura";
    }
    std::string_view operator()(const JobSpec::Label&) const { return "Etiquetas"; }
    std::string_view operator()(const JobSpec::Drawer&) const { return "Abrir cajón"; }
    std::string_view operator()(const JobSpec::TestReceipt&) const { return "Factura de prueba"; }
    std::string_view operator()(const JobSpec::TestLabel&) const { return "Etiqueta de prueba"; }
  };
  return std::visit(Title{}, spec.value);
}

// The title is worked out here and stored as its own string, so a summary no longer needs the
// spec. Attempts and the recovered mark are not carried over.
JobSummary job_summary(const JobMeta& job) {
  return JobSummary{job.job_id,    job.state,      job.error,     std::string(job_title(job.spec)),
                    job.device_id, job.created_at, job.updated_at};
}

Json job_summaries_json(const std::vector<JobSummary>& summaries) {
  Json list = Json::array();
  for (const auto& s : summaries) {
    Json o = {{"jobId", s.job_id},       {"state", job_state_name(s.state)}, {"title", s.title},
              {"deviceId", s.device_id}, {"createdAt", s.created_at},        {"updatedAt", s.updated_at}};
    // The key is left out when there is no error, unlike the record file, where write_job_meta
    // writes null.
    if (s.error) o["error"] = *s.error;
    list.push_back(std::move(o));
  }
  return list;
}

// The id goes into the file name unchanged, so it must already have the form is_job_id accepts:
// hex digits and hyphens, with no path separator. An empty folder gives the bare file name, which
// reload_job_files uses for comparing names.
std::filesystem::path job_json_path(const std::filesystem::path& jobs_dir, std::string_view job_id) {
  return jobs_dir / (std::string(job_id) + ".json");
}

// Shares its stem with the record file. JobStore::add writes this file before the record, and
// prune_finished removes both.
std::filesystem::path job_png_path(const std::filesystem::path& jobs_dir, std::string_view job_id) {
  return jobs_dir / (std::string(job_id) + ".png");
}

namespace {

// Builds the "spec" object by joining text, with "type" first. The type words must equal the
// alternative names in job_file_schema. An 8-bit count is promoted to int by std::to_string, so 3
// copies come out as the digit 3 and not as a character code.
std::string spec_text(const JobSpec& spec) {
  struct Text {
    std::string operator()(const JobSpec::Receipt& r) const {
      return R"({"type":"receipt","widthDots":)" + std::to_string(r.width_dots) +
             ",\"copies\":" + std::to_string(r.copies) + ",\"cut\":" + (r.cut ? "true" : "false") +
             ",\"openDrawer\":" + (r.open_drawer ? "true" : "false") + ",\"kind\":\"" +
             std::string(kReceiptKindNames[static_cast<int>(r.kind)]) + "\"}";
    }
    std::string operator()(const JobSpec::Label& l) const {
      return R"({"type":"label","widthMm":)" + std::to_string(l.width_mm) +
             ",\"heightMm\":" + std::to_string(l.height_mm) + ",\"dpi\":" + std::to_string(l.dpi) +
             ",\"copies\":" + std::to_string(l.copies) + "}";
    }
    std::string operator()(const JobSpec::Drawer& d) const {
      return R"({"type":"drawer","pin":)" + std::to_string(d.pin) + "}";
    }
    std::string operator()(const JobSpec::TestReceipt& t) const {
      return R"({"type":"testReceipt","widthDots":)" + std::to_string(t.width_dots) + "}";
    }
    std::string operator()(const JobSpec::TestLabel& t) const {
      return R"({"type":"testLabel","widthMm":)" + std::to_string(t.width_mm) +
             ",\"heightMm\":" + std::to_string(t.height_mm) + ",\"dpi\":" + std::to_string(t.dpi) + "}";
    }
  };
  return std::visit(Text{}, spec.value);
}

}  // namespace

// Joins the keys by hand to keep their order fixed. A new drawer job on pin 2 gives
// "spec":{"type":"drawer","pin":2},"state":"queued","error":null,"attempts":0 after its id. The
// id, error and device id are free text and go through json_quote; state names come from a fixed
// table and need no escaping.
std::string write_job_meta(const JobMeta& job) {
  std::string o = "{\"jobId\":" + json_quote(job.job_id);
  o += ",\"spec\":" + spec_text(job.spec);
  o += ",\"state\":\"" + std::string(job_state_name(job.state)) + "\"";
  // An absent error is written as null, so a record carries the same keys in every state.
  o += ",\"error\":" + (job.error ? json_quote(*job.error) : std::string("null"));
  o += ",\"attempts\":" + std::to_string(job.attempts);
  o += ",\"createdAt\":" + std::to_string(job.created_at);
  o += ",\"updatedAt\":" + std::to_string(job.updated_at);
  o += ",\"deviceId\":" + json_quote(job.device_id);
  o += ",\"recovered\":" + std::string(job.recovered ? "true" : "false") + "}";
  return o;
}

// Holding the table lock keeps two saves of one job from reaching the disk in the opposite order
// to their changes. reload_job_files calls this without it, as its table does not belong to a
// store yet.
std::expected<void, std::string> save_job(const std::filesystem::path& jobs_dir, const JobMeta& job) {
  return write_file_atomic(job_json_path(jobs_dir, job.job_id), write_job_meta(job));
}

namespace {

// Job files skip keys they do not know, at every level, refuse a known key
// given twice, and take an enumeration by its name alone.
constexpr RecordRules kJobRules{UnknownKeys::kSkip, RepeatedKeys::kRefuse, ArrayForm::kRefuse,
                                EnumForm::kNameOnly};

using SpecVariant = decltype(JobSpec::value);

// The shape of a record file, with members named after its keys. The spec is the bare variant,
// because the union schema fills that and not the JobSpec around it. The initialisers count for
// keys that may be missing.
struct JobFile {
  std::string jobId;
  SpecVariant spec;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  std::uint32_t attempts = 0;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  std::string deviceId;
  bool recovered = false;
};

// The schemas are function-local statics, built once at the first read, which the language makes
// thread-safe. They are declared from the inside out: alternatives, then the union, then the file.
const RecordSchema<JobFile>& job_file_schema() {
  using R = JobSpec::Receipt;
  using L = JobSpec::Label;
  using D = JobSpec::Drawer;
  using TR = JobSpec::TestReceipt;
  using TL = JobSpec::TestLabel;
  static const auto receipt = RecordSchema<R>("struct Receipt", kJobRules)
                                  .field("widthDots", &R::width_dots)
                                  .field("copies", &R::copies)
                                  .field("cut", &R::cut)
                                  .field("openDrawer", &R::open_drawer)
                                  .field("kind", &R::kind, kReceiptKindNames);
  static const auto label = RecordSchema<L>("struct Label", kJobRules)
                                .field("widthMm", &L::width_mm)
                                .field("heightMm", &L::height_mm)
                                .field("dpi", &L::dpi)
                                .field("copies", &L::copies);
  static const auto drawer = RecordSchema<D>("struct Drawer", kJobRules).field("pin", &D::pin);
  static const auto test_receipt =
      RecordSchema<TR>("struct TestReceipt", kJobRules).field("widthDots", &TR::width_dots);
  static const auto test_label = RecordSchema<TL>("struct TestLabel", kJobRules)
                                     .field("widthMm", &TL::width_mm)
                                     .field("heightMm", &TL::height_mm)
                                     .field("dpi", &TL::dpi);
  // These names must match the "type" words of spec_text. A renamed one would make stored jobs of
  // that type unreadable, and reload_job_files deletes records it cannot parse.
  static const auto spec = UnionSchema<SpecVariant>("internally tagged enum JobSpec")
                               .alternative("receipt", receipt)
                               .alternative("label", label)
                               .alternative("drawer", drawer)
                               .alternative("testReceipt", test_receipt)
                               .alternative("testLabel", test_label);
  // Lets "attempts" and "recovered" be missing, in which case they keep 0 and false from JobFile.
  constexpr auto kD = Missing::kDefault;
  static const auto file = RecordSchema<JobFile>("struct JobMeta", kJobRules)
                               .field("jobId", &JobFile::jobId)
                               .field("spec", &JobFile::spec, spec)
                               .field("state", &JobFile::state, kJobStateNames)
                               .field("error", &JobFile::error)
                               .field("attempts", &JobFile::attempts, kD)
                               .field("createdAt", &JobFile::createdAt)
                               .field("updatedAt", &JobFile::updatedAt)
                               .field("deviceId", &JobFile::deviceId)
                               .field("recovered", &JobFile::recovered, kD);
  return file;
}

}  // namespace

// Checks the shape of the record but not the form of its id, which reload_job_files tests
// afterwards.
std::expected<JobMeta, std::string> read_job_meta(std::string_view bytes) {
  auto f = read_json(bytes, job_file_schema());
  if (!f) return std::unexpected(f.error().text());
  // The values follow the member order of JobMeta. createdAt and updatedAt have the same type, so
  // swapping them would still compile.
  return JobMeta{std::move(f->jobId),
                 JobSpec{std::move(f->spec)},
                 f->state,
                 std::move(f->error),
                 f->attempts,
                 f->createdAt,
                 f->updatedAt,
                 std::move(f->deviceId),
                 f->recovered};
}

}  // namespace kv
