#include <gtest/gtest.h>

#include <string>

#include "jobs/job_creation.h"

namespace kv {
namespace {

enum class Record { kReceipt, kLabel, kDrawer };

// Each schema yields a result of its own type, so a generic lambda turns it into "ok" or the error
// text before the three meet in one return type.
std::string outcome(Record record, std::string_view body) {
  auto reason = [](const auto& read) { return read ? std::string("ok") : read.error().text(); };
  switch (record) {
    case Record::kReceipt: return reason(read_json(body, receipt_request_schema()));
    case Record::kLabel: return reason(read_json(body, label_request_schema()));
    case Record::kDrawer: return reason(read_json(body, drawer_request_schema()));
  }
  return "?";
}

// The prefix ends in a comma, so the argument must hold at least one key with its value. The
// prefix is 83 bytes long and the argument starts at column 84; for "kind":"Kitchen" the value
// follows 7 bytes later, at column 91.
std::string receipt_body(std::string_view kind_and_more) {
  return R"({"jobId":"j","png":"AA==","widthDots":576,"copies":1,"cut":true,"openDrawer":false,)" +
         std::string(kind_and_more) + "}";
}

TEST(RequestRecords, BodiesAndTheirReasons) {
  struct Case {
    Record record;
    std::string body;
    std::string expected;  // "ok" or the reason
  };
  // clang-format off
  const Case cases[] = {
      {Record::kReceipt, "", "EOF while parsing a value at line 1 column 1"},
      {Record::kReceipt, receipt_body(R"("kind":"receipt","x":1)"),
       "unknown field `x`, expected one of `jobId`, `png`, `widthDots`, `copies`, `cut`, `openDrawer`, `kind` "
       "at line 1 column 101"},
      {Record::kReceipt, R"({"jobId":"j","png":"A","widthDots":1,"copies":1,"cut":true,"openDrawer":true})",
       "missing field `kind` at line 1 column 77"},
      {Record::kReceipt, R"({"jobId":"j","widthDots":1,"copies":1,"cut":true,"openDrawer":true})",
       "missing field `png` at line 1 column 67"},
      {Record::kReceipt, R"({"jobId":"j","png":"A","widthDots":1,"copies":256,"cut":true,"openDrawer":true,"kind":"receipt"})",
       "invalid value: integer `256`, expected u8 at line 1 column 47"},
      {Record::kReceipt, R"({"jobId":"j","png":"A","widthDots":1,"copies":2.0,"cut":true,"openDrawer":true,"kind":"receipt"})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 47"},
      {Record::kReceipt, receipt_body(R"("kind":"Kitchen")"),
       "unknown variant `Kitchen`, expected one of `receipt`, `kitchen`, `report` at line 1 column 91"},
      {Record::kReceipt, receipt_body(R"("kind":{"kitchen":null})"), "ok"},
      {Record::kReceipt, receipt_body(R"("kind":"report")") + " {}", "trailing characters at line 1 column 101"},
      {Record::kLabel, R"({"jobId":"j","png":"A","widthMm":40,"heightMm":30,"dpi":203,"copies":300})", "ok"},
      {Record::kLabel, R"(["j","A",40,30,203])",
       "invalid length 5, expected struct LabelRequest with 6 elements at line 1 column 19"},
      {Record::kDrawer, R"({"jobId":"j"})", "ok"},
      {Record::kDrawer, R"({"jobId":"j","pin":null})", "ok"},
      {Record::kDrawer, R"(["j",null])", "ok"},
      {Record::kDrawer, R"({"jobId":"j","pin":300})", "invalid value: integer `300`, expected u8 at line 1 column 20"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(outcome(c.record, c.body), c.expected) << c.body;
}

TEST(RequestRecords, ReceiptFieldsLandAndTheImageStaysInTheBody) {
  const auto body = std::make_shared<const std::string>(
      R"({"kind":{"kitchen":null},"jobId":"j","png":"iVBORw0K","widthDots":384,"copies":2,"cut":false,"openDrawer":true})");
  const auto read = read_json_body(body, receipt_request_schema());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->kind, ReceiptKind::Kitchen);
  EXPECT_EQ((*read)->job_id, "j");
  EXPECT_EQ((*read)->width_dots, 384u);
  EXPECT_EQ((*read)->copies, 2);
  EXPECT_FALSE((*read)->cut);
  EXPECT_TRUE((*read)->open_drawer);
  // Comparing addresses rather than text proves that png was not copied: it begins at the very
  // byte of the body where the image text was found.
  EXPECT_EQ((*read)->png.view().data(), body->data() + body->find("iVBORw0K"));
}

}  // namespace
}  // namespace kv
