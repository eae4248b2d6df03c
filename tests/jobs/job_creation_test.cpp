/*
 * Checks how print requests become stored jobs. The fixture supplies the store, queue, events,
 * clock and printer roles through ctx(); a create call either answers with an id and state or
 * returns an ApiError, and find_job then shows what was kept. A request meets the id check first,
 * then the lookup of a known id, then the field checks. The last two tests need no fixture and
 * cover the image text: its base64 forms and its size limit.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "jobs_fixture.h"

namespace kv {
namespace {

using test::job_id;
using test::JobsFixture;
using test::png_base64;

// A request that passes every check, so that a test can spoil one field at a time. Five copies is
// the upper limit, and the two flags differ so that swapping them would show in the stored spec.
ReceiptRequest receipt(std::string id = job_id(1)) {
  return ReceiptRequest{std::move(id), png_base64(), 576, 5, false, true, ReceiptKind::Kitchen};
}

TEST_F(JobsFixture, ReceiptBecomesAQueuedJobOnTheReceiptPrinter) {
  auto r = create_receipt_job(ctx(), receipt());
  ASSERT_TRUE(r.has_value());
  const JobMeta j = *find_job(*jobs_, job_id(1));
  EXPECT_EQ(j.spec, (JobSpec{JobSpec::Receipt{576, 5, false, true, ReceiptKind::Kitchen}}));
  EXPECT_EQ(j.device_id, "win:Caja");
  EXPECT_EQ(j.attempts, 0u);
  // The times can be compared exactly because the fixture's clock moves only when a test advances
  // it.
  EXPECT_EQ(j.created_at, j.updated_at);
  EXPECT_EQ(j.created_at, clock_->now_unix_ms());
  EXPECT_TRUE(std::filesystem::exists(job_png_path(jobs_dir(), job_id(1))));
}

// The first two cases break two fields at once: the error must name the one checked first, so the
// id wins over the width and the width over the image. An empty image is valid base64 for zero
// bytes, so it fails as "not PNG" and not as "not base64".
TEST_F(JobsFixture, CreationChecksInOrder) {
  struct Case {
    const char* what;
    // Receipts, labels and drawers have different request types; wrapping the whole call lets them
    // share one table.
    std::function<std::expected<JobAccepted, ApiError>(const JobContext&)> create;
    std::string field;
    std::string message;
  };
  // Builds a fresh valid request per call and applies the case's edit to it. The inner lambda
  // copies `change` because it outlives the call that made it.
  auto rec = [](auto change) {
    return [change](const JobContext& c) {
      ReceiptRequest r = receipt();
      change(r);
      return create_receipt_job(c, r);
    };
  };
  auto lab = [](auto change) {
    return [change](const JobContext& c) {
      LabelRequest l{job_id(2), png_base64(), 40, 30, 203, 1};
      change(l);
      return create_label_job(c, l);
    };
  };
  // clang-format off
  const Case cases[] = {
      {"bad id before all", rec([](ReceiptRequest& r) { r.job_id = "x"; r.width_dots = 1; }), "jobId",
       "El jobId debe ser un UUID."},
      {"width before png", rec([](ReceiptRequest& r) { r.width_dots = 580; r.png = "%%"; }), "widthDots",
       "El ancho debe ser 384 o 576 puntos."},
      {"copies 0", rec([](ReceiptRequest& r) { r.copies = 0; }), "copies", "Las copias van de 1 a 5."},
      {"copies 6", rec([](ReceiptRequest& r) { r.copies = 6; }), "copies", "Las copias van de 1 a 5."},
      {"not base64", rec([](ReceiptRequest& r) { r.png = "a\nb"; }), "png", "La imagen no viene en base64."},
      {"empty png", rec([](ReceiptRequest& r) { r.png = ""; }), "png", "La imagen debe ser PNG."},
      {"jpeg", rec([](ReceiptRequest& r) {
         // Starts like a JPEG file. The text is valid base64, so it gets past decoding and is
         // refused by the check of the PNG signature.
         r.png = base64_encode("\xff\xd8\xff\xe0JFIF", Base64Alphabet::Standard, Base64Padding::Required);
       }),
       "png", "La imagen debe ser PNG."},
      {"label width 9", lab([](LabelRequest& l) { l.width_mm = 9; }), "widthMm",
       "El ancho de la etiqueta va de 10 a 120 mm."},
      {"label height 251", lab([](LabelRequest& l) { l.height_mm = 251; }), "heightMm",
       "El alto de la etiqueta va de 10 a 250 mm."},
      {"label dpi 200", lab([](LabelRequest& l) { l.dpi = 200; }), "dpi", "La resolución debe ser 203 o 300 dpi."},
      {"label copies 101", lab([](LabelRequest& l) { l.copies = 101; }), "copies", "Las copias van de 1 a 100."},
      {"drawer pin 3", [](const JobContext& c) { return create_drawer_job(c, {job_id(3), 3}); }, "pin",
       "El pin del cajón debe ser 2 o 5."},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = c.create(ctx());
    ASSERT_FALSE(r.has_value()) << c.what;
    // Compares the whole error, so the status and code are pinned along with the field and the
    // message.
    EXPECT_EQ(r.error(), api_error_invalid_field(c.field, c.message)) << c.what;
  }
  // A refused request must leave no trace: no id sent to the queue and no change announced.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(events_.changed_count(), 0);
}

// A client that repeats a request gets the job's present state, even when the repeat would be
// refused as a new job.
TEST_F(JobsFixture, KnownJobIdIsAnsweredBeforeAnyFieldCheck) {
  ASSERT_TRUE(create_receipt_job(ctx(), receipt()).has_value());
  // Printing differs from the Queued of a new job, so the answer below can only come from the
  // stored one.
  ASSERT_TRUE(set_job_state(*jobs_, job_id(1), JobState::Printing, std::nullopt).has_value());
  ReceiptRequest again = receipt();
  // On a new id, this width or the image text below would be enough for a refusal.
  again.width_dots = 1;
  again.png = "!!";
  auto r = create_receipt_job(ctx(), again);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (JobAccepted{job_id(1), JobState::Printing}));
  EXPECT_EQ(JobStoreTestPeer::size(*jobs_), 1u);
}

// The largest label width, height, resolution and copies, all in one request; the refusal table
// has the neighbours 251 mm and 101 copies.
TEST_F(JobsFixture, LabelLimitsThatPass) {
  auto r = create_label_job(ctx(), {job_id(2), png_base64(), 120, 250, 300, 100});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(find_job(*jobs_, job_id(2))->device_id, "net:192.168.1.60:9100");
}

// Without a pin in the request the role's pin is used, which is 2 in the fixture; a pin in the
// request wins over it.
TEST_F(JobsFixture, DrawerPinComesFromTheRequestOrTheRole) {
  ASSERT_TRUE(create_drawer_job(ctx(), {job_id(1), std::nullopt}).has_value());
  ASSERT_TRUE(create_drawer_job(ctx(), {job_id(2), 5}).has_value());
  EXPECT_EQ(find_job(*jobs_, job_id(1))->spec, JobSpec{JobSpec::Drawer{2}});
  EXPECT_EQ(find_job(*jobs_, job_id(2))->spec, JobSpec{JobSpec::Drawer{5}});
}

TEST_F(JobsFixture, UnassignedRoles) {
  // Empties the roles, so no printer is left for any kind of job.
  ASSERT_TRUE(config_->change([](Config& c) { c.roles = Roles{}; }).has_value());
  const std::string receipt_msg =
      "No hay impresora de facturas asignada en Kavri Veveruv. Configúrala en Equipos.";
  EXPECT_EQ(create_receipt_job(ctx(), receipt()).error().message, receipt_msg);
  EXPECT_EQ(create_test_receipt_job(ctx()).error().message, receipt_msg);
  // The drawer opens through the receipt printer, so it is that role which is missing, but the
  // message words it differently to explain the link.
  EXPECT_EQ(create_drawer_job(ctx(), {job_id(3), std::nullopt}).error().message,
            "No hay impresora de facturas (el cajón va conectado a ella) asignada en Kavri Veveruv. "
            "Configúrala en Equipos.");
  auto label = create_test_label_job(ctx());
  EXPECT_EQ(label.error().code, kCodeRoleNotAssigned);
  EXPECT_EQ(label.error().status, 409);
  EXPECT_EQ(label.error().message,
            "No hay impresora de etiquetas asignada en Kavri Veveruv. Configúrala en Equipos.");
}

// Test prints take no id from the caller, so two calls make two jobs instead of being treated as a
// repeat.
TEST_F(JobsFixture, TestPrintsMakeNewJobsEachTime) {
  auto a = create_test_receipt_job(ctx());
  auto b = create_test_receipt_job(ctx());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->first, b->first);
  EXPECT_TRUE(is_job_id(a->first));
  // is_job_id also accepts upper case, so lower case needs its own check: the id must equal its
  // lowered copy.
  EXPECT_EQ(a->first, [&] {
    std::string s = a->first;
    for (auto& ch : s) ch = static_cast<char>(std::tolower(ch));
    return s;
  }());
  EXPECT_EQ(find_job(*jobs_, a->first)->spec, JobSpec{JobSpec::TestReceipt{576}});
  auto l = create_test_label_job(ctx());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(find_job(*jobs_, l->first)->spec, (JobSpec{JobSpec::TestLabel{40, 30, 203}}));
}

// The limit counts decoded bytes, not base64 characters: exactly kMaxImageBytes passes and one
// more is refused. Zeros after the 8 signature bytes are enough, since check_png does not need a
// complete image.
TEST(CheckPng, SizeLimit) {
  std::string bytes(test::kPngSig, 8);
  bytes.resize(kMaxImageBytes, '\0');
  const auto at_limit = base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
  EXPECT_TRUE(check_png(at_limit).has_value());
  bytes.push_back('\0');
  const auto over = base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
  EXPECT_EQ(check_png(over).error(), api_error_invalid_field("png", "La imagen es demasiado grande."));
}

// Decoding is strict about spare bits. Three symbols hold 18 bits, of which "hi" uses 16, so the
// last two must be zero: k is 100100 and passes, while n (100111) and l (100101) are refused.
// White space is trimmed at the ends only, Unicode spaces included.
TEST(DecodeBase64Image, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"aGk=", "hi"},   // padded
      {"aGk", "hi"},    // unpadded
      {"aGk==", "hi"},  // extra "=" fall to the URL-safe attempt
      {"aGk=x", std::nullopt},
      {"+/8=", "\xfb\xff"},  // standard alphabet
      {"-_8", "\xfb\xff"},   // URL-safe without "="
      {"-_8=", "\xfb\xff"},  // URL-safe with "="
      {"  aGk=\r\n", "hi"},  // white space around
      {"\u3000aGk=\u00a0", "hi"},
      {"\u0085aGk=\u2028\u0085", "hi"},
      {"aGk=\xE3\x80", std::nullopt},  // a cut-off U+3000 at the end
      {"\xFF"
       "aGk=",
       std::nullopt},            // not UTF-8
      {"aG\nk=", std::nullopt},  // inner line break
      {"aGn=", std::nullopt},    // spare bits set
      {"aGl", std::nullopt},     // spare bits set unpadded
      {"a", std::nullopt},
      {"", ""},
      {"+_8", std::nullopt},  // mixed alphabets
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_image(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
