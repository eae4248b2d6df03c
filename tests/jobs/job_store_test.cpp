/*
 * Exercises the job store, which keeps a table in memory and, per job, a {jobId}.json record with
 * an optional {jobId}.png beside it. Enqueue and requeue save to disk, update the table, send the
 * id to the queue and announce a change; the tests compare all four. Later tests cover history and
 * pruning, then the two steps of a start: reload_jobs builds the table from the folder, and
 * recover_jobs decides which unfinished jobs are sent again. Write failures are provoked by
 * putting a folder where a file belongs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "jobs_fixture.h"

namespace kv {
namespace {

using test::job_id;
using test::JobsFixture;

// A queued job with `now` as both creation and update time; passing a different time from an
// earlier job's shows whether a duplicate overwrote it.
JobMeta receipt_job(const std::string& id, std::uint64_t now) {
  return JobMeta{id,
                 JobSpec{JobSpec::Receipt{576, 1, true, false, ReceiptKind::Receipt}},
                 JobState::Queued,
                 std::nullopt,
                 0,
                 now,
                 now,
                 "win:Caja",
                 false};
}

// Names only, as a set, because a folder is listed in no particular order. A missing folder gives
// an empty set; the iterator would throw on it.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

TEST_F(JobsFixture, EnqueueWritesBothFilesSendsAndAnnounces) {
  const auto id = job_id(1);
  auto r = enqueue_job(*jobs_, tx_, events_, receipt_job(id, 5), std::string_view("PNGDATA"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (JobAccepted{id, JobState::Queued}));
  EXPECT_EQ(files_in(jobs_dir()), (std::set<std::string>{id + ".json", id + ".png"}));
  EXPECT_EQ(read_whole_file(job_png_path(jobs_dir(), id)).value(), "PNGDATA");
  EXPECT_EQ(drain(), std::vector<std::string>{id});
  EXPECT_EQ(events_.changed_count(), 1);
}

// The job already stored wins: its state is answered, its record keeps the same bytes though the
// repeat carries a later time, and the repeat's image is not written.
TEST_F(JobsFixture, DuplicateEnqueueWritesSendsAndEmitsNothing) {
  const auto id = job_id(1);
  put(id, JobState::Done, 5);
  const auto before = read_whole_file(job_json_path(jobs_dir(), id)).value();
  auto r = enqueue_job(*jobs_, tx_, events_, receipt_job(id, 9), std::string_view("PNG"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, JobState::Done);
  EXPECT_EQ(read_whole_file(job_json_path(jobs_dir(), id)).value(), before);
  EXPECT_FALSE(std::filesystem::exists(job_png_path(jobs_dir(), id)));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(events_.changed_count(), 0);
}

// Looking up the id and adding the job must act as one step. If they came apart, two threads could
// both find the id free and the job would be sent, and printed, twice. All eight callers still get
// a success.
TEST_F(JobsFixture, ConcurrentDuplicatesMakeOneJob) {
  const auto id = job_id(7);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = enqueue_job(*jobs_, tx_, events_, receipt_job(id, 5), std::string_view("PNG"));
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(drain(), std::vector<std::string>{id});
  EXPECT_EQ(events_.changed_count(), 1);
}

// The limit is 200 active jobs, and stuck ones count like queued ones. With 199 queued there is
// room for one more, however many are finished; 150 queued and 50 stuck make 200 and are refused.
TEST_F(JobsFixture, QueueLimitCountsActiveJobsOnly) {
  struct Case {
    int queued, stuck, finished;
    bool accepted;
  };
  const Case cases[] = {{199, 0, 500, true}, {150, 50, 0, false}, {200, 0, 0, false}};
  for (const auto& c : cases) {
    // Needed between cases: the first one accepts id 9999, and if that stayed in the table the
    // later cases would be answered as repeats instead of being refused.
    JobStoreTestPeer::clear(*jobs_);
    int n = 0;
    auto add = [&](JobState s) {
      const auto id = job_id(++n);
      // Puts the job straight into the table, past the limit under test and without writing
      // hundreds of files.
      JobStoreTestPeer::put(*jobs_, JobMeta{id, JobSpec{JobSpec::Drawer{2}}, s, {}, 0, 1, 1, "win:Caja", false});
    };
    for (int i = 0; i < c.queued; ++i) add(JobState::Queued);
    for (int i = 0; i < c.stuck; ++i) add(JobState::Stuck);
    for (int i = 0; i < c.finished; ++i) add(i % 2 ? JobState::Done : JobState::Failed);
    auto r = enqueue_job(*jobs_, tx_, events_, receipt_job(job_id(9999), 5), std::nullopt);
    EXPECT_EQ(r.has_value(), c.accepted) << c.queued << "/" << c.stuck;
    if (!c.accepted) {
      EXPECT_EQ(r.error().code, kCodeQueueFull);
      EXPECT_EQ(r.error().status, 503);
      // A known id is still answered with its state when the queue is full.
      auto again = enqueue_job(*jobs_, tx_, events_, receipt_job(job_id(1), 5), std::nullopt);
      ASSERT_TRUE(again.has_value());
    }
  }
}

// Shows the order of an enqueue: image, record, then table, queue and event. A failure stops it
// there, so a job never exists without its record; at worst an image is left over.
TEST_F(JobsFixture, WriteFailuresLeaveNoJob) {
  // A folder where the image file goes makes the image write fail.
  const auto a = job_id(1);
  // The inner "x" makes the folder non-empty, so it cannot simply be removed or replaced by the
  // file.
  std::filesystem::create_directories(job_png_path(jobs_dir(), a) / "x");
  auto r = enqueue_job(*jobs_, tx_, events_, receipt_job(a, 5), std::string_view("PNG"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kCodeInternal);
  EXPECT_TRUE(r.error().message.starts_with("No se pudo guardar el trabajo en el disco: "));
  EXPECT_FALSE(find_job(*jobs_, a));
  EXPECT_FALSE(std::filesystem::exists(job_json_path(jobs_dir(), a)));

  // A folder where the record goes: the image stays, the job does not exist.
  const auto b = job_id(2);
  std::filesystem::create_directories(job_json_path(jobs_dir(), b) / "x");
  r = enqueue_job(*jobs_, tx_, events_, receipt_job(b, 5), std::string_view("PNG"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(find_job(*jobs_, b));
  EXPECT_TRUE(std::filesystem::exists(job_png_path(jobs_dir(), b)));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(events_.changed_count(), 0);
  // A failed write must also clean up its temporary file.
  for (const auto& f : files_in(jobs_dir())) EXPECT_FALSE(f.ends_with(".tmp")) << f;
}

// The record is saved first and the table changed after it, so a failed save leaves the old state
// in memory and the two do not drift apart.
TEST_F(JobsFixture, SetJobStateSavesBeforeTheTable) {
  const auto id = job_id(1);
  put(id, JobState::Queued, 5);
  // Moves the clock off its starting value, so that updated_at proves it was taken at the change:
  // 1'700'000'000'000 + 10.
  clock_->advance(std::chrono::milliseconds(10));
  auto r = set_job_state(*jobs_, id, JobState::Failed, "Sin papel.");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->updated_at, 1'700'000'000'010ULL);
  EXPECT_EQ(read_job_meta(read_whole_file(job_json_path(jobs_dir(), id)).value()).value(), *r);
  EXPECT_TRUE(std::holds_alternative<JobError::NotFound>(
      set_job_state(*jobs_, job_id(2), JobState::Done, std::nullopt).error().value));

  // A record path that cannot be written keeps the old table entry.
  std::filesystem::remove(job_json_path(jobs_dir(), id));
  // The record was removed just before, because a folder cannot be created while a file has its
  // name.
  std::filesystem::create_directories(job_json_path(jobs_dir(), id) / "x");
  auto failed = set_job_state(*jobs_, id, JobState::Done, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<JobError::Disk>(failed.error().value));
  // Still the state from the last successful save, not Done.
  EXPECT_EQ(find_job(*jobs_, id)->state, JobState::Failed);
}

// A job that is waiting or printing is refused as busy, since sending it again could print it
// twice. Done, failed and stuck jobs start afresh.
TEST_F(JobsFixture, RequeueTable) {
  struct Case {
    JobState state;
    bool accepted;
  };
  const Case cases[] = {{JobState::Queued, false},
                        {JobState::Printing, false},
                        {JobState::Done, true},
                        {JobState::Failed, true},
                        {JobState::Stuck, true}};
  int n = 0;
  for (const auto& c : cases) {
    const auto id = job_id(++n);
    JobMeta j = put(id, c.state, 5, JobSpec{JobSpec::Receipt{576, 1, true, true, ReceiptKind::Kitchen}});
    // Fills in the fields that a requeue must reset; they go only into the table, so the record
    // check at the end also proves that the requeue saved.
    j.attempts = 3;
    j.error = "x";
    j.recovered = true;
    j.device_id = "win:Vieja";
    JobStoreTestPeer::put(*jobs_, j);
    clock_->advance(std::chrono::milliseconds(100));
    auto r = requeue_job(*jobs_, tx_, events_, *config_, id);
    ASSERT_EQ(r.has_value(), c.accepted) << job_state_name(c.state);
    if (!c.accepted) {
      EXPECT_EQ(r.error().code, kCodeJobBusy);
      EXPECT_EQ(r.error().status, 409);
      continue;
    }
    const JobMeta after = *find_job(*jobs_, id);
    EXPECT_EQ(after.state, JobState::Queued);
    EXPECT_EQ(after.attempts, 0u);
    EXPECT_FALSE(after.error);
    EXPECT_FALSE(after.recovered);
    // The device is looked up again from the role, so a reprint goes to the printer assigned now
    // and not to the old one.
    EXPECT_EQ(after.device_id, "win:Caja");
    // Creation time restarts too, as if the job were new.
    EXPECT_EQ(after.created_at, clock_->now_unix_ms());
    // The original asked for the drawer to open; a reprint must not open it again.
    EXPECT_FALSE(std::get<JobSpec::Receipt>(after.spec.value).open_drawer);
    EXPECT_EQ(read_job_meta(read_whole_file(job_json_path(jobs_dir(), id)).value()).value(), after);
  }
  // Ids 3, 4 and 5 are the accepted states in table order; the two refused ones sent and announced
  // nothing.
  EXPECT_EQ(drain(), (std::vector<std::string>{job_id(3), job_id(4), job_id(5)}));
  EXPECT_EQ(events_.changed_count(), 3);
}

// The form of the id is checked before the lookup, so a malformed id is an invalid field and only
// a well-formed unknown one is a 404.
TEST_F(JobsFixture, RequeueErrorsAndUnassignedRole) {
  auto bad = requeue_job(*jobs_, tx_, events_, *config_, "not-a-uuid");
  EXPECT_EQ(bad.error(), api_error_invalid_field("jobId", kMsgFieldJobId));
  auto missing = requeue_job(*jobs_, tx_, events_, *config_, job_id(1));
  EXPECT_EQ(missing.error(), api_error_new(404, kCodeJobNotFound, "Ese trabajo no existe."));

  // No label printer now: the old device stays.
  ASSERT_TRUE(config_->change([](Config& c) { c.roles.label.device_id.reset(); }).has_value());
  put(job_id(2), JobState::Failed, 5, JobSpec{JobSpec::TestLabel{40, 30, 203}});
  // A device other than the fixture's label printer, so that keeping it cannot be confused with
  // looking up the role.
  ASSERT_TRUE(update_job(*jobs_, job_id(2), [](JobMeta& j) { j.device_id = "net:192.168.1.9:9100"; }));
  ASSERT_TRUE(requeue_job(*jobs_, tx_, events_, *config_, job_id(2)).has_value());
  EXPECT_EQ(find_job(*jobs_, job_id(2))->device_id, "net:192.168.1.9:9100");
}

// History holds at most 50 jobs. The two at time 2000 come first, followed by 48 of the sixty
// numbered ones, from 60 down to 13.
TEST_F(JobsFixture, HistoryNewestFirstTiesInIdOrder) {
  for (int i = 1; i <= 60; ++i) put(job_id(i), JobState::Done, 1000 + static_cast<std::uint64_t>(i));
  // Stored before 99 although its id is larger, so the tie is seen to be settled by id and not by
  // order of arrival.
  put(job_id(100), JobState::Done, 2000);
  put(job_id(99), JobState::Done, 2000);
  const auto h = job_history(*jobs_);
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h[0].job_id, job_id(99));
  EXPECT_EQ(h[1].job_id, job_id(100));
  EXPECT_EQ(h[2].job_id, job_id(60));
  EXPECT_EQ(h[49].job_id, job_id(13));
}

// Pruning keeps the 50 newest finished jobs, done and failed counted together. Of the 51 here only
// job 1 goes, along with its record and image.
TEST_F(JobsFixture, PruneRemovesTheOldestFinishedWithFiles) {
  const auto label = JobSpec{JobSpec::Label{40, 30, 203, 1}};
  for (int i = 1; i <= 51; ++i) {
    put(job_id(i), i % 2 ? JobState::Done : JobState::Failed, 1000 + static_cast<std::uint64_t>(i), label);
    // put() stores no image, so one is written here for the prune to delete.
    ASSERT_TRUE(write_file_atomic(job_png_path(jobs_dir(), job_id(i)), "png").has_value());
  }
  put(job_id(200), JobState::Stuck, 1);  // older than all, never pruned
  prune_finished_jobs(*jobs_);
  EXPECT_FALSE(find_job(*jobs_, job_id(1)));
  EXPECT_FALSE(std::filesystem::exists(job_json_path(jobs_dir(), job_id(1))));
  EXPECT_FALSE(std::filesystem::exists(job_png_path(jobs_dir(), job_id(1))));
  EXPECT_TRUE(find_job(*jobs_, job_id(2)));
  EXPECT_TRUE(find_job(*jobs_, job_id(200)));
  // 50 finished jobs plus the stuck one, which does not count towards the limit.
  EXPECT_EQ(JobStoreTestPeer::size(*jobs_), 51u);
  prune_finished_jobs(*jobs_);  // 50 finished: nothing more goes
  EXPECT_EQ(JobStoreTestPeer::size(*jobs_), 51u);
}

// Jobs caught queued or printing are sent again if they are at most 600'000 ms (10 minutes) old;
// one millisecond more and they fail, so that an old ticket does not come out unexpectedly. A time
// in the future counts as fresh.
TEST_F(JobsFixture, RecoveryAgeRuleAndSendOrder) {
  const std::uint64_t now = clock_->now_unix_ms();
  put(job_id(1), JobState::Printing, now - 600'000);
  put(job_id(2), JobState::Queued, now - 600'001);
  put(job_id(3), JobState::Queued, now + 5'000);  // in the future
  put(job_id(5), JobState::Queued, now - 1'000);
  put(job_id(4), JobState::Queued, now - 1'000);  // tie with 5: smaller id first
  put(job_id(6), JobState::Stuck, now - 900'000);
  put(job_id(7), JobState::Done, now - 900'000);
  recover_jobs(*jobs_, tx_);
  // Oldest first: job 1 at the age limit, then 4 and 5 tied at one second, and job 3 last because
  // its time lies ahead.
  EXPECT_EQ(drain(), (std::vector<std::string>{job_id(1), job_id(4), job_id(5), job_id(3)}));
  const auto failed = *find_job(*jobs_, job_id(2));
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error, "No se imprimió porque el equipo se apagó; toca Reintentar.");
  for (int i : {1, 3, 4, 5}) {
    const auto j = *find_job(*jobs_, job_id(i));
    EXPECT_EQ(j.state, JobState::Queued);
    // The flag marks jobs that came back through recovery; like the state, it must reach the disk
    // too.
    EXPECT_TRUE(j.recovered);
    EXPECT_EQ(read_job_meta(read_whole_file(job_json_path(jobs_dir(), job_id(i))).value()).value(), j);
  }
  // Stuck and finished jobs are left as they are, even when older than the limit.
  EXPECT_EQ(find_job(*jobs_, job_id(6))->state, JobState::Stuck);
  EXPECT_EQ(find_job(*jobs_, job_id(7))->state, JobState::Done);
  EXPECT_EQ(events_.changed_count(), 0);
}

// Unlike set_job_state, recovery changes the table even when the save fails; otherwise job 1 would
// stay Printing with nothing working on it.
TEST_F(JobsFixture, RecoveryThatCannotSaveStillMovesTheJob) {
  const std::uint64_t now = clock_->now_unix_ms();
  put(job_id(1), JobState::Printing, now - 10);
  // 700'000 ms is past the age limit, so this job takes the failing branch while the first takes
  // the sending one.
  put(job_id(2), JobState::Printing, now - 700'000);
  for (int i : {1, 2}) {
    std::filesystem::remove(job_json_path(jobs_dir(), job_id(i)));
    std::filesystem::create_directories(job_json_path(jobs_dir(), job_id(i)) / "x");
  }
  LogCapture capture;
  recover_jobs(*jobs_, tx_);
  EXPECT_EQ(find_job(*jobs_, job_id(1))->state, JobState::Queued);
  EXPECT_EQ(find_job(*jobs_, job_id(2))->state, JobState::Failed);
  EXPECT_EQ(drain(), std::vector<std::string>{job_id(1)});
  // One line for each of the two saves that failed; the recovery itself goes on.
  EXPECT_EQ(capture.lines().size(), 2u);
}

// Only files ending in exactly .json are taken for records. Those that can be read but make no
// valid job are deleted with a warning; those that cannot be read stay, since nothing proves them
// damaged.
TEST_F(JobsFixture, ReloadKeepsGoodJobsAndDeletesDamagedOnes) {
  const auto good = job_id(1);
  put(good, JobState::Stuck, 5);
  std::ofstream(jobs_dir() / "damaged.json") << "{\"jobId\":";
  // Complete except for the id, whose last group has 11 digits instead of 12, so valid JSON alone
  // does not save a record.
  std::ofstream(jobs_dir() / "short-id.json")
      << R"({"jobId":"00000000-0000-4000-8000-00000000001","spec":{"type":"drawer","pin":2},"state":"queued","createdAt":1,"updatedAt":1,"deviceId":"win:x"})";
  // Garbage under names that are not records, here and in the temporary file below: both must
  // survive the reload.
  std::ofstream(jobs_dir() / "upper.JSON") << "garbage";
  std::ofstream(jobs_dir() / (".x.json." + std::string(32, 'a') + ".tmp")) << "garbage";
  std::ofstream(jobs_dir() / (good + ".png")) << "png";
  // Record files that cannot be read are left alone: a folder, a FIFO (no
  // wait for a writer), a link to an endless device, a file far larger than
  // any record.
  std::filesystem::create_directories(jobs_dir() / "unreadable.json");
  ASSERT_EQ(mkfifo((jobs_dir() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", jobs_dir() / "zero.json");
  std::ofstream(jobs_dir() / "huge.json") << "{";
  // Sets the size without writing the content, one byte past the limit. The stream above is a
  // temporary and has already been closed, so its byte is in place.
  std::filesystem::resize_file(jobs_dir() / "huge.json", kMaxJobFileBytes + 1);

  LogCapture capture;
  const JobTable table = reload_jobs(jobs_dir());
  ASSERT_EQ(table.size(), 1u);
  // Reload keeps the state as saved; changing it is the work of recover_jobs.
  EXPECT_EQ(table.at(good).state, JobState::Stuck);
  EXPECT_EQ(files_in(jobs_dir()),
            (std::set<std::string>{good + ".json", good + ".png", "upper.JSON", "unreadable.json", "fifo.json",
                                   "zero.json", "huge.json", ".x.json." + std::string(32, 'a') + ".tmp"}));
  // A set, because warnings follow the order in which the folder is listed.
  std::set<std::string> warned;
  for (const auto& l : capture.lines()) {
    EXPECT_EQ(l.target, "kavri_veveruv_lib::jobs");
    warned.insert(l.text);
  }
  EXPECT_TRUE(warned.count("trabajo dañado en disco, se borra: " + (jobs_dir() / "damaged.json").string()));
  EXPECT_TRUE(warned.count("trabajo dañado en disco, se borra: " + (jobs_dir() / "short-id.json").string()));
}

// Saves and prunes touch only {jobId}.json: a copy under another name is
// mended at reload, so that it cannot bring its job back at every start.
TEST_F(JobsFixture, ReloadMendsRecordsUnderAnotherName) {
  const std::string kept = job_id(1), lone = job_id(2), c = job_id(3), d = job_id(4);
  // Writes a valid record for `id` under any file name, which the store's own calls would not do.
  auto write_as = [&](const std::string& name, const std::string& id, JobState state) {
    JobMeta j{id, JobSpec{JobSpec::Drawer{2}}, state, std::nullopt, 0, 5, 5, "win:Caja", false};
    ASSERT_TRUE(write_file_atomic(jobs_dir() / name, write_job_meta(j)).has_value());
  };
  std::filesystem::create_directories(jobs_dir());
  write_as(kept + ".json", kept, JobState::Done);
  // The differing state shows which of the two records was loaded.
  write_as("copia.json", kept, JobState::Queued);  // its own file wins
  write_as("viejo.json", lone, JobState::Stuck);
  write_as("viejo-2.json", lone, JobState::Stuck);
  // Neither can be saved under its right name without replacing the other's only copy, so both
  // must be read before any file is overwritten or deleted.
  write_as(c + ".json", d, JobState::Done);  // two records in each other's files
  write_as(d + ".json", c, JobState::Failed);

  LogCapture capture;
  const JobTable table = reload_jobs(jobs_dir());
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(kept).state, JobState::Done);
  EXPECT_EQ(table.at(lone).state, JobState::Stuck);
  EXPECT_EQ(table.at(c).state, JobState::Failed);
  EXPECT_EQ(table.at(d).state, JobState::Done);
  EXPECT_EQ(files_in(jobs_dir()),
            (std::set<std::string>{kept + ".json", lone + ".json", c + ".json", d + ".json"}));
  // Every record now sits under its own id and matches the table, so later saves and prunes will
  // find it.
  for (const auto& id : {kept, lone, c, d}) {
    EXPECT_EQ(read_job_meta(read_whole_file(job_json_path(jobs_dir(), id)).value()).value(), table.at(id));
  }
  std::vector<std::string> warned;
  for (const auto& l : capture.lines()) warned.push_back(l.text);
  // Only the copy that lost to a proper record is reported as deleted; moving a stray to its right
  // name gives no warning.
  EXPECT_EQ(warned, std::vector<std::string>{"trabajo dañado en disco, se borra: " +
                                             (jobs_dir() / "copia.json").string()});
  // A second reload finds nothing left to mend and gives the same table.
  EXPECT_EQ(reload_jobs(jobs_dir()), table);
}

// The stray may be deleted only once its job is saved under the right name. Here that save fails,
// so the stray is the only copy on disk and stays, while the job is loaded all the same.
TEST_F(JobsFixture, AStrayWhoseJobCannotBeSavedStays) {
  const std::string id = job_id(1);
  std::filesystem::create_directories(jobs_dir() / (id + ".json"));  // the right name is taken by a folder
  JobMeta j{id, JobSpec{JobSpec::Drawer{2}}, JobState::Queued, std::nullopt, 0, 5, 5, "win:Caja", false};
  ASSERT_TRUE(write_file_atomic(jobs_dir() / "copia.json", write_job_meta(j)).has_value());
  const JobTable table = reload_jobs(jobs_dir());
  EXPECT_EQ(table.at(id), j);
  EXPECT_TRUE(std::filesystem::exists(jobs_dir() / "copia.json"));
}

// A folder entry is either a path or the error met while listing it. The error in the middle costs
// one log line, and the record after it is still loaded.
TEST_F(JobsFixture, ReloadSkipsAnEntryThatCannotBeListed) {
  put(job_id(1), JobState::Stuck, 5);
  put(job_id(2), JobState::Done, 5);
  const FolderEntry entries[] = {job_json_path(jobs_dir(), job_id(1)), std::unexpected("Input/output error"),
                                 job_json_path(jobs_dir(), job_id(2))};
  LogCapture capture;
  const JobTable table = reload_job_files(entries);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].target, "kavri_veveruv_lib::jobs");
}

// Only the hyphenated form counts, in either case, and no version digits are required, as the
// all-zero id shows. Refused are the forms without hyphens, in braces or with a urn prefix, a
// letter past f, and a hyphen moved by one place although the length is right.
TEST(JobId, Forms) {
  EXPECT_TRUE(is_job_id("0E3F5A4B-1C2D-4E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_TRUE(is_job_id("00000000-0000-0000-0000-000000000000"));
  for (const char* bad : {"0e3f5a4b1c2d4e5f8a9b0c1d2e3f4a5b", "{0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b}",
                          "urn:uuid:0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5g",
                          "0e3f5a4b-1c2d-4e5f-8a9b0-c1d2e3f4a5b", ""}) {
    EXPECT_FALSE(is_job_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace kv
