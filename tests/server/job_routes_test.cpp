// The print, job and queue routes through the real server, signed by
// WebCrypto. The print worker does not run here: jobs stay where the test
// puts them.
#include <gtest/gtest.h>

#include <barrier>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "config/config_api.h"
#include "devices/printer_status_bits.h"
#include "server/server_fixture.h"
#include "support/job_store_peer.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Refused bodies can share this id because they create no job. A body meant to be accepted as a
// new job needs an id not yet stored in that test, or it would get the existing job's answer.
constexpr char kId[] = "0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
// The eight signature bytes and a chunk name, with no picture after them. The tests expect the
// routes to take this as a PNG, so it stands in for a real image wherever the content does not
// matter.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";

std::string b64(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}

// `more` lands right after the last value, before the closing brace, so it has to bring its own
// comma, as in `,"x":1`.
std::string receipt_body(std::string_view id = kId, std::string_view more = "") {
  return fmt::format(
      R"({{"jobId":"{}","png":"{}","widthDots":576,"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"{}}})",
      id, b64(kPng), more);
}

// Sends signed requests to the server and then looks behind it, at the job store, the channel to
// the worker and the recorded events of the same process. That is how a test can tell an answer
// that merely looks right from one that left the right state.
class JobRoutesTest : public ServerFixture {
 protected:
  // The base class goes first because `v_` must exist before its configuration can change. Both
  // printer roles get a device here; the queue test replaces the label's.
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_TRUE(change_config(v_->config, [](Config& c) {
      c.roles.receipt.device_id = "win:Caja";
      c.roles.label.device_id = "net:192.168.1.60:9100";
    }));
  }

  // Signs the whole batch first, then sends the requests one after another, waiting for each
  // answer. A request without an answer leaves a reply with status 0, so later replies keep their
  // index. If signing yields fewer texts the result is shorter, which is why callers check its
  // size before indexing.
  std::vector<HttpReply> send_all(std::vector<SignedRequest> requests) {
    std::vector<HttpReply> replies;
    for (const std::string& text : sign_all(std::move(requests))) {
      auto reply = exchange(text);
      replies.push_back(reply.value_or(HttpReply{}));
    }
    return replies;
  }
  HttpReply send(SignedRequest request) {
    auto replies = send_all({std::move(request)});
    return replies.empty() ? HttpReply{} : replies[0];
  }

  // Empties the channel the worker would read, so a second call returns just the ids sent since
  // the first. Ids come out in the order they were sent.
  std::vector<std::string> sent_ids() {
    std::vector<std::string> ids;
    while (auto id = v_->job_tx.try_receive()) ids.push_back(*id);
    return ids;
  }

  // Writes a drawer job straight into the store, past the routes, so that a test can choose its
  // state and times. No id goes to the channel, and `created_at` serves as the update time too.
  void put_job(std::string id, JobState state, std::uint64_t created_at,
               std::optional<std::string> error = std::nullopt) {
    JobStoreTestPeer::put(v_->jobs, JobMeta{std::move(id), JobSpec{JobSpec::Drawer{2}}, state, std::move(error),
                                            1, created_at, created_at, "win:Caja", false});
  }
};

// Sends the whole table in one batch, checks each answer against its row, and then compares what
// the store, channel, events and folder hold with the number of rows that expect 202.
TEST_F(JobRoutesTest, BodiesEachRouteRefusesOrTakes) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string detail;  // the start of the reason, or the field
  };
  const std::string big = std::string(kPng) + std::string(5'900'000, 'x');  // about 7.9 MiB of base64
  // The twelve bytes of kPng come on top, so this image decodes to 6,291,468 bytes, just over 6
  // MiB (6,291,456), while `big` decodes to 5,900,012 and stays under it.
  const std::string too_big = std::string(kPng) + std::string(6'291'456, 'x');
  // Accepted rows need an id each, since a repeated one would add no job and upset the counts at
  // the end. `id6` appears twice, which works because its first use, the oversized image, is
  // refused.
  const std::string id2 = "1e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string id3 = "2e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string id4 = "3e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string id5 = "4e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string id6 = "5e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string receipt = "/v1/print/receipt", label = "/v1/print/label", drawer = "/v1/drawer/open",
                    purge = "/v1/queue/purge";
  // Changes the first occurrence only, so `from` must be text whose first place in the body is the
  // intended one. Text that is absent makes replace() throw std::out_of_range, so a mistyped case
  // cannot pass unchanged.
  auto with = [](std::string body, std::string_view from, std::string_view to) {
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string r = receipt_body();
  // clang-format off
  const Case cases[] = {
      {"empty body", receipt, "", 400, "INVALID_BODY", "EOF while parsing a value at line 1 column 1"},
      {"one key too many", receipt, receipt_body(kId, R"(,"x":1)"), 400, "INVALID_BODY",
       "unknown field `x`, expected one of `jobId`, `png`, `widthDots`, `copies`, `cut`, `openDrawer`, `kind`"},
      {"no kind", receipt, with(r, R"(,"kind":"receipt")", ""), 400, "INVALID_BODY", "missing field `kind`"},
      {"no png, no kind", receipt, fmt::format(R"({{"jobId":"{}","widthDots":576,"copies":1,"cut":true,"openDrawer":false}})", kId),
       400, "INVALID_BODY", "missing field `png`"},
      {"six copies", receipt, with(r, "\"copies\":1", "\"copies\":6"), 400, "INVALID_FIELD", "copies"},
      {"256 copies", receipt, with(r, "\"copies\":1", "\"copies\":256"), 400, "INVALID_BODY", "invalid value"},
      {"-1 copies", receipt, with(r, "\"copies\":1", "\"copies\":-1"), 400, "INVALID_BODY", "invalid value"},
      {"2.0 copies", receipt, with(r, "\"copies\":1", "\"copies\":2.0"), 400, "INVALID_BODY", "invalid type"},
      {"width as text", receipt, with(r, "576", "\"576\""), 400, "INVALID_BODY", "invalid type"},
      {"cut as 1", receipt, with(r, "\"cut\":true", "\"cut\":1"), 400, "INVALID_BODY", "invalid type"},
      {"kind in other case", receipt, with(r, "\"receipt\"}", "\"Kitchen\"}"), 400, "INVALID_BODY", "unknown variant `Kitchen`"},
      {"a second object after it", receipt, r + "{}", 400, "INVALID_BODY", "trailing characters"},
      {"an image that is no PNG", receipt, with(r, b64(kPng), b64("GIF89a..")), 400, "INVALID_FIELD", "png"},
      {"not a UUID", receipt, receipt_body("abc"), 400, "INVALID_FIELD", "jobId"},
      {"kind as an object", receipt, with(receipt_body(id2), "\"receipt\"}", "{\"kitchen\":null}}"), 202, "", ""},
      {"a 7.9 MiB image", receipt, with(receipt_body(id3), b64(kPng), b64(big)), 202, "", ""},
      {"an image over 6 MiB decoded", receipt, with(receipt_body(id6), b64(kPng), b64(too_big)), 413, "BODY_TOO_LARGE", ""},
      {"label of five values", label, fmt::format(R"(["{}","{}",50,30,203])", kId, b64(kPng)), 400, "INVALID_BODY",
       "invalid length 5, expected struct LabelRequest with 6 elements"},
      {"label of 300 copies", label, fmt::format(R"(["{}","{}",50,30,203,300])", kId, b64(kPng)), 400, "INVALID_FIELD", "copies"},
      {"label as a number", label, "7", 400, "INVALID_BODY", "invalid type: integer `7`, expected struct LabelRequest"},
      {"drawer with the id alone", drawer, fmt::format(R"({{"jobId":"{}"}})", id4), 202, "", ""},
      {"drawer with pin null", drawer, fmt::format(R"({{"jobId":"{}","pin":null}})", id5), 202, "", ""},
      {"drawer as an array", drawer, fmt::format(R"(["{}",null])", id6), 202, "", ""},
      {"drawer pin 3", drawer, fmt::format(R"({{"jobId":"{}","pin":3}})", kId), 400, "INVALID_FIELD", "pin"},
      {"drawer pin 300", drawer, fmt::format(R"({{"jobId":"{}","pin":300}})", kId), 400, "INVALID_BODY", "invalid value"},
      {"drawer of no values", drawer, "[]", 400, "INVALID_BODY",
       "invalid length 0, expected struct DrawerRequest with 2 elements"},
      {"purge with null", purge, R"({"deviceId":null})", 400, "INVALID_BODY", "invalid type: null, expected a string"},
      {"purge of nothing", purge, "{}", 400, "INVALID_BODY", "missing field `deviceId`"},
      {"purge with one key more", purge, R"({"deviceId":"win:Caja","x":1})", 400, "INVALID_BODY", "unknown field `x`"},
      {"purge of an empty array", purge, "[]", 400, "INVALID_BODY",
       "invalid length 0, expected struct PurgeRequest with 1 element"},
      {"test receipt with a body that is no JSON", "/v1/test/receipt", "{{{", 202, "", ""},
  };
  // clang-format on
  std::vector<SignedRequest> requests;
  for (const Case& c : cases) requests.push_back({.method = "POST", .path = c.path, .body = c.body});
  const auto replies = send_all(requests);
  // Rows and replies are matched by index, so the loop must not start with a reply missing.
  ASSERT_EQ(replies.size(), std::size(cases));
  // Counted from the status a row expects, not from the one received, which makes it an
  // independent figure for the checks below. The table has six such rows.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const HttpReply& reply = replies[i];
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code(), c.code);
    if (c.status == 202) {
      ++accepted;
      const Json answer = Json::parse(reply.body);
      EXPECT_EQ(answer["state"], "queued");
      // The id is read from the answer because the test receipt's request names none.
      EXPECT_TRUE(find_job(v_->jobs, answer["jobId"].get<std::string>()));
      continue;
    }
    if (c.code == "INVALID_BODY") {
      EXPECT_EQ(reply.message(), "Faltan datos o hay datos inválidos en la petición.");
      const std::string reason = Json::parse(reply.body)["details"]["reason"];
      // Only the start is compared, since the reason goes on to give a position that most rows do
      // not spell out. The next check makes sure that the position is there.
      EXPECT_TRUE(reason.starts_with(c.detail)) << reason;
      EXPECT_NE(reason.find(" at line "), std::string::npos) << reason;
    } else if (c.code == "INVALID_FIELD") {
      EXPECT_EQ(Json::parse(reply.body)["details"]["field"], c.detail);
    }
  }
  // A refused body leaves no job, no file and no event behind.
  EXPECT_EQ(JobStoreTestPeer::size(v_->jobs), accepted);
  EXPECT_EQ(sent_ids().size(), accepted);
  EXPECT_EQ(events_->changed_count(), static_cast<int>(accepted));
  std::size_t files = 0;
  // Other files may lie beside a job's description, so only the .json ones are counted, one for
  // each job.
  for (const auto& e : std::filesystem::directory_iterator(v_->jobs.jobs_dir()))
    files += e.path().extension() == ".json";
  EXPECT_EQ(files, accepted);
  const auto kitchen = find_job(v_->jobs, id2);
  ASSERT_TRUE(kitchen);
  // The kind was sent as `{"kitchen":null}`, an object with the variant as its key, and must be
  // stored just as the plain string would be.
  EXPECT_EQ(std::get<JobSpec::Receipt>(kitchen->spec.value).kind, ReceiptKind::Kitchen);
  const auto pin = find_job(v_->jobs, id4);
  ASSERT_TRUE(pin);
  // The request for this job left the pin out, so the stored job must carry the one configured for
  // the drawer role.
  EXPECT_EQ(std::get<JobSpec::Drawer>(pin->spec.value).pin, config_snapshot(v_->config).roles.drawer.pin);
}

TEST_F(JobRoutesTest, AKnownJobIdAnswersItsJob) {
  const auto first = send({.method = "POST", .path = "/v1/print/receipt", .body = receipt_body()});
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, fmt::format(R"({{"jobId":"{}","state":"queued"}})", kId));
  // With the stored job moved on to done, a repeat that made a new job would show itself by
  // answering "queued".
  ASSERT_TRUE(set_job_state(v_->jobs, kId, JobState::Done, std::nullopt));
  std::string wide = receipt_body();
  // Same id, other width: the id alone decides, so this body must get the stored job's answer too,
  // not an error or a second job.
  wide.replace(wide.find("576"), 3, "999");
  const auto replies = send_all({{.method = "POST", .path = "/v1/print/receipt", .body = receipt_body()},
                                 {.method = "POST", .path = "/v1/print/receipt", .body = wide}});
  ASSERT_EQ(replies.size(), 2u);
  for (const HttpReply& again : replies) {
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.body, fmt::format(R"({{"jobId":"{}","state":"done"}})", kId));
  }
  // Three requests were accepted, yet the worker is told of one job.
  EXPECT_EQ(sent_ids(), std::vector<std::string>{kId});
}

// Eight clients send the same job at the same moment. All must get 202 with the same id, while the
// store, the channel and the events show a single creation.
TEST_F(JobRoutesTest, DuplicatesAtOnceMakeOneJob) {
  constexpr int kCopies = 8;
  std::vector<SignedRequest> requests(kCopies,
                                      {.method = "POST", .path = "/v1/print/receipt", .body = receipt_body()});
  // Signing happens before the threads start, so that its time does not spread the sends apart.
  const auto texts = sign_all(requests);
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCopies));
  std::vector<std::optional<HttpReply>> replies(kCopies);
  // Every client connects before it waits here, so what remains after the barrier is the send
  // itself. The count must equal the number of threads, or they would wait forever.
  std::barrier start(kCopies);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kCopies; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection c(port_);
      start.arrive_and_wait();
      // Each thread writes only the slot of its own index, so the vector needs no lock. A failed
      // send leaves the slot empty, which the check on the reply catches.
      if (c.send(texts[i])) replies[i] = c.read_reply();
    });
  }
  // Destroying a jthread joins it, so from here on all the replies are written and can be read.
  clients.clear();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 202);
    EXPECT_EQ(Json::parse(reply->body)["jobId"], kId);
  }
  EXPECT_EQ(JobStoreTestPeer::size(v_->jobs), 1u);
  EXPECT_EQ(sent_ids(), std::vector<std::string>{kId});
  EXPECT_EQ(events_->changed_count(), 1);
}

// Holds up the job's creation, lets the client disconnect meanwhile, then releases it and expects
// the job to be stored and sent to the worker as if the client had stayed.
TEST_F(JobRoutesTest, AClientThatLeavesStillGetsItsJob) {
  const auto texts = sign_all({{.method = "POST", .path = "/v1/print/receipt", .body = receipt_body()}});
  ASSERT_EQ(texts.size(), 1u);
  // Both threads of the blocking pool are held, so the creation waits.
  std::latch release(1);
  // Reaches zero when both blocking tasks are running, which means that no thread of the pool is
  // left.
  std::latch holding(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(runtime_->blocking(), [&] {
      holding.count_down();
      release.wait();
    });
  }
  // Without this wait the request could get a pool thread before the blocking tasks do, and the
  // job would be created while the client is still there.
  holding.wait();
  {
    // The connection lives in this block alone: its destructor closes the socket without the
    // answer ever being read.
    HttpConnection c(port_);
    ASSERT_TRUE(c.send(texts[0]));
    // The client goes once the server has taken the request in: its nonce is
    // remembered as the signature passes, right before the creation waits.
    bool taken = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !taken && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      // This test has sent one signed request so far, so a size of 1 means that this very request
      // has passed.
      taken = v_->replay.size() == 1;
    }
    EXPECT_TRUE(taken);  // not ASSERT: the pool is released below either way
  }
  // Shows that the client left before the job existed. Were the job already here, the rest would
  // prove nothing about a client that leaves.
  EXPECT_FALSE(find_job(v_->jobs, kId));
  release.count_down();
  // The id goes to the worker once the job is stored (files written and
  // flushed, which a loaded machine can make slow).
  std::vector<std::string> sent;
  for (auto until = std::chrono::steady_clock::now() + 60s; sent.empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
    // An empty result means that the job is not ready yet; the first id that turns up ends the
    // loop. Each call takes ids out of the channel, so the result is kept for the check below.
    sent = sent_ids();
  }
  EXPECT_EQ(sent, std::vector<std::string>{kId});
  EXPECT_EQ(find_job(v_->jobs, kId)->state, JobState::Queued);
  EXPECT_TRUE(std::filesystem::exists(job_json_path(v_->jobs.jobs_dir(), kId)));
  // The same request again finds it and makes no second job.
  EXPECT_EQ(send({.method = "POST", .path = "/v1/print/receipt", .body = receipt_body()}).status, 202);
  // The first id was already taken out above, so anything found here would come from the repeated
  // request.
  EXPECT_EQ(sent_ids(), std::vector<std::string>{});
}

// Covers viewing and retrying with one job in each state. The rows are sent in order and build on
// each other: kId is viewed as failed, then retried, then viewed again as queued.
TEST_F(JobRoutesTest, JobViewAndRetry) {
  // A well-formed UUID that matches no stored job, because ids are compared with their case. A
  // retry therefore answers 404 for it, but 400 for "abc", which is no UUID at all.
  const std::string upper = "0E3F5A4B-1C2D-4E5F-8A9B-0C1D2E3F4A5B";
  // %2D is an escaped hyphen, so the path decodes to kId and must find the same job.
  const std::string escaped = "0e3f5a4b%2D1c2d%2D4e5f%2D8a9b%2D0c1d2e3f4a5b";
  const std::string done = "7e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string queued = "8e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string printing = "9e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  put_job(kId, JobState::Failed, 10, "La impresora no responde.");
  put_job(done, JobState::Done, 11);
  put_job(queued, JobState::Queued, 12);
  put_job(printing, JobState::Printing, 13);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;
    std::string body;  // the whole answer, or the code of an error
    std::string message;
  };
  const std::string retry = "/retry";
  // clang-format off
  const Case cases[] = {
      {"a failed job", "GET", std::string("/v1/jobs/") + kId, 200,
       fmt::format(R"({{"error":"La impresora no responde.","jobId":"{}","state":"failed"}})", kId), ""},
      {"percent-escaped", "GET", "/v1/jobs/" + escaped, 200, "", ""},
      {"no UUID", "GET", "/v1/jobs/abc", 404, "JOB_NOT_FOUND", "Ese trabajo no existe en Kavri Veveruv."},
      {"upper case", "GET", "/v1/jobs/" + upper, 404, "JOB_NOT_FOUND", "Ese trabajo no existe en Kavri Veveruv."},
      {"retry no UUID", "POST", "/v1/history/abc" + retry, 400, "INVALID_FIELD", "El jobId debe ser un UUID."},
      {"retry upper case", "POST", "/v1/history/" + upper + retry, 404, "JOB_NOT_FOUND", "Ese trabajo no existe."},
      {"retry queued", "POST", "/v1/history/" + queued + retry, 409, "JOB_BUSY", "Ese trabajo todavía se está imprimiendo."},
      {"retry printing", "POST", "/v1/history/" + printing + retry, 409, "JOB_BUSY", "Ese trabajo todavía se está imprimiendo."},
      {"retry done", "POST", "/v1/history/" + done + retry, 202,
       fmt::format(R"({{"jobId":"{}","state":"queued"}})", done), ""},
      {"retry failed, with a body that is no JSON", "POST", "/v1/history/" + std::string(kId) + retry, 202,
       fmt::format(R"({{"jobId":"{}","state":"queued"}})", kId), ""},
      {"the retried job", "GET", std::string("/v1/jobs/") + kId, 200,
       fmt::format(R"({{"jobId":"{}","state":"queued"}})", kId), ""},
      {"two segments", "GET", "/v1/jobs/a/b", 404, "NOT_FOUND", ""},
      {"no segment", "GET", "/v1/jobs/", 404, "NOT_FOUND", ""},
  };
  // clang-format on
  std::vector<SignedRequest> requests;
  // POST rows carry a body that is not JSON, since a retry takes what it needs from the path and
  // must not fail on the body.
  for (const Case& c : cases)
    requests.push_back({.method = c.method, .path = c.path, .body = c.method == "POST" ? "nada" : ""});
  const auto replies = send_all(requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies[i].status, c.status) << replies[i].body;
    // In rows with an error status, `body` holds the expected code and not the whole answer. Rows
    // that leave the message or the body blank skip that comparison.
    if (c.status >= 400) {
      EXPECT_EQ(replies[i].code(), c.body);
      if (!c.message.empty()) {
        EXPECT_EQ(replies[i].message(), c.message);
      }
    } else if (!c.body.empty()) {
      EXPECT_EQ(replies[i].body, c.body);
    }
  }
  // The escaped row leaves its body blank and is compared here with the plain one, so these two
  // must stay first in the table.
  EXPECT_EQ(replies[1].body, replies[0].body);
  // Just the two accepted retries reach the worker, in the order they were made; the refused ones
  // send nothing.
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{done, kId}));
}

TEST_F(JobRoutesTest, HistoryIsTheFiftyNewestTiesInIdOrder) {
  // Asked before any job is stored, because an empty history must still be a list and not a
  // missing field.
  EXPECT_EQ(send({.method = "GET", .path = "/v1/history"}).body, R"({"jobs":[]})");
  // 60 jobs: ids j00…j59 made UUID-like; createdAt falls by one every two
  // jobs, so each pair shares a time.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Ids count down as `i` goes up, against the order of insertion. Jobs 0 and 1 get ids starting
    // 00000059 and 00000058 and both the time 1000; jobs 2 and 3 get 00000057 and 00000056 and the
    // time 999.
    ids.push_back(fmt::format("{:08d}-1c2d-4e5f-8a9b-0c1d2e3f4a5b", 59 - i));
    put_job(ids.back(), JobState::Done, 1000 - static_cast<std::uint64_t>(i / 2),
            i == 0 ? std::optional<std::string>("x.") : std::nullopt);
  }
  const HttpReply reply = send({.method = "GET", .path = "/v1/history"});
  ASSERT_EQ(reply.status, 200);
  const Json jobs = Json::parse(reply.body)["jobs"];
  // Ten of the sixty are left out, the oldest five pairs, so the times shown run from 1000 down to
  // 976.
  ASSERT_EQ(jobs.size(), 50u);
  for (std::size_t k = 0; k < 50; ++k) {
    // Within a pair the smaller id (the later index) comes first.
    const std::size_t i = (k / 2) * 2 + (k % 2 == 0 ? 1 : 0);
    EXPECT_EQ(jobs[k]["jobId"], ids[i]) << k;
  }
  // Place 1 holds job 0, the one stored with an error, so the whole entry can be compared with
  // that field present.
  EXPECT_EQ(
      jobs[1].dump(),
      fmt::format(
          R"({{"createdAt":1000,"deviceId":"win:Caja","error":"x.","jobId":"{}","state":"done","title":"Abrir cajón","updatedAt":1000}})",
          ids[0]));
}

TEST_F(JobRoutesTest, QueuesOfTheRolePrinters) {
  // Replaces the network address from SetUp, so that both roles name a printer of the fake
  // backend's list.
  EXPECT_TRUE(change_config(v_->config, [](Config& c) { c.roles.label.device_id = "win:Etiquetas"; }));
  fake_->set_printers({{"Caja"}, {"Etiquetas"}});
  // One paused and one printing job: the listing must call the first "stuck" and the second
  // "waiting", and the purge must treat them differently.
  fake_->set_spool_jobs("Caja", {{"Kavri Factura", 1'700'000'000'000ULL, 7, kJobStatusPaused, 0},
                                 {"Otro", 1'700'000'000'001ULL, 8, kJobStatusPrinting, 0}});
  // The listing has to come before the purges, as it expects job 7 to be still in the queue.
  const auto replies = send_all(
      {{.method = "GET", .path = "/v1/queue"},
       {.method = "POST", .path = "/v1/queue/purge", .body = R"({"deviceId":"win:Caja"})"},
       {.method = "POST", .path = "/v1/queue/purge", .body = R"({"deviceId":"win:Etiquetas"})"},
       {.method = "POST", .path = "/v1/queue/purge", .body = R"({"deviceId":"win:caja"})"}});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(
      replies[0].body,
      R"({"printers":[{"deviceId":"win:Caja","jobs":[{"document":"Kavri Factura","id":7,"status":"stuck","submittedAt":1700000000000},)"
      R"({"document":"Otro","id":8,"status":"waiting","submittedAt":1700000000001}]},{"deviceId":"win:Etiquetas","jobs":[]}]})");
  // One of the two jobs goes: the paused one. The job that is printing stays.
  EXPECT_EQ(replies[1].body, R"({"deviceId":"win:Caja","purged":1})");
  // A role printer with an empty queue is no error; it answers with a count of zero.
  EXPECT_EQ(replies[2].body, R"({"deviceId":"win:Etiquetas","purged":0})");
  // "win:caja" differs from the configured id in one letter's case, and that is enough to be
  // refused as a printer of neither role.
  EXPECT_EQ(replies[3].status, 400);
  EXPECT_EQ(replies[3].code(), "INVALID_FIELD");
  EXPECT_EQ(replies[3].message(), "Esa impresora no es de facturas ni de etiquetas en este equipo.");
  // The backend gets the printer's name without the "win:" prefix, and job 7 is the sole deletion
  // over all three purge requests.
  EXPECT_EQ(fake_->deleted_jobs(), (std::vector<std::pair<std::string, std::uint32_t>>{{"Caja", 7}}));
}

}  // namespace
}  // namespace kv::test
