// Job records: what a job prints (`JobSpec`), where it stands (`JobState`),
// its record file in the jobs folder with its exact JSON form, its title and
// the short summary shown in histories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/writer.h"

namespace kv {

enum class ReceiptKind : std::uint8_t { Receipt, Kitchen, Report };
inline constexpr std::string_view kReceiptKindNames[] = {"receipt", "kitchen", "report"};

enum class JobState : std::uint8_t { Queued, Printing, Done, Failed, Stuck };
inline constexpr std::string_view kJobStateNames[] = {"queued", "printing", "done", "failed", "stuck"};
[[nodiscard]] std::string_view job_state_name(JobState s);
// Queued, printing and stuck jobs count against the queue limit and are never pruned.
[[nodiscard]] bool is_active(JobState s);

// The variants of JobSpec (defined outside it so that their member
// initialisers are usable when the variant is default-constructed).
struct ReceiptSpec {
  std::uint32_t width_dots = 0;
  std::uint8_t copies = 0;
  bool cut = false;
  bool open_drawer = false;
  ReceiptKind kind = ReceiptKind::Receipt;
  friend bool operator==(const ReceiptSpec&, const ReceiptSpec&) = default;
};
struct LabelSpec {
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  std::uint32_t dpi = 0;
  std::uint32_t copies = 0;
  friend bool operator==(const LabelSpec&, const LabelSpec&) = default;
};
struct DrawerSpec {
  std::uint8_t pin = 0;
  friend bool operator==(const DrawerSpec&, const DrawerSpec&) = default;
};
struct TestReceiptSpec {
  std::uint32_t width_dots = 0;
  friend bool operator==(const TestReceiptSpec&, const TestReceiptSpec&) = default;
};
struct TestLabelSpec {
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  std::uint32_t dpi = 0;
  friend bool operator==(const TestLabelSpec&, const TestLabelSpec&) = default;
};

// What a job prints, tagged by "type" in its file.
struct JobSpec {
  using Receipt = ReceiptSpec;
  using Label = LabelSpec;
  using Drawer = DrawerSpec;
  using TestReceipt = TestReceiptSpec;
  using TestLabel = TestLabelSpec;
  std::variant<Receipt, Label, Drawer, TestReceipt, TestLabel> value;

  [[nodiscard]] bool has_image() const {
    return std::holds_alternative<Receipt>(value) || std::holds_alternative<Label>(value);
  }
  // Label and test label jobs print on the label printer, the rest on the receipt printer.
  [[nodiscard]] bool uses_label_role() const {
    return std::holds_alternative<Label>(value) || std::holds_alternative<TestLabel>(value);
  }
  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

struct JobMeta {
  std::string job_id;
  JobSpec spec;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  std::uint32_t attempts = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string device_id;
  bool recovered = false;
  friend bool operator==(const JobMeta&, const JobMeta&) = default;
};

struct JobSummary {
  std::string job_id;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  std::string title;
  std::string device_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

[[nodiscard]] std::string_view job_title(const JobSpec& spec);
[[nodiscard]] JobSummary job_summary(const JobMeta& job);
// One object per summary, keys sorted; "error" only when the job has one.
[[nodiscard]] Json job_summaries_json(const std::vector<JobSummary>& summaries);
[[nodiscard]] inline JobMeta clone_job_meta(const JobMeta& job) { return job; }

[[nodiscard]] std::filesystem::path job_json_path(const std::filesystem::path& jobs_dir, std::string_view job_id);
[[nodiscard]] std::filesystem::path job_png_path(const std::filesystem::path& jobs_dir, std::string_view job_id);

// The largest values creation accepts for a spec's sizes and copies.
inline constexpr std::uint32_t kMaxReceiptWidthDotsAccepted = 576;
inline constexpr std::uint8_t kMaxReceiptCopies = 5;
inline constexpr std::uint32_t kMaxLabelWidthMm = 120;
inline constexpr std::uint32_t kMaxLabelHeightMm = 250;
inline constexpr std::uint32_t kMaxLabelDpi = 300;
inline constexpr std::uint32_t kMaxLabelCopies = 100;

// A job file is read without range checks, so it may ask for more than
// creation ever accepts (4,294,967,295 labels). Rendering checks the job
// first: the message of the first size or copy count above creation's
// largest value, as creation words it. Smaller values are left to the
// renderers (copies 0 prints one).
[[nodiscard]] std::expected<void, std::string> check_spec_maxima(const JobSpec& spec);

// A record file is read only as a regular file of at most this size: the
// station writes well under a kilobyte.
inline constexpr std::size_t kMaxJobFileBytes = 1'048'576;

// The compact record file text, keys in the fixed order.
[[nodiscard]] std::string write_job_meta(const JobMeta& job);
// Writes the record file atomically; the error is the file system's text.
// The caller holds the job table lock.
[[nodiscard]] std::expected<void, std::string> save_job(const std::filesystem::path& jobs_dir,
                                                        const JobMeta& job);
// Reads a record file's content. Unknown keys are skipped at every level;
// a known key given twice, a missing required key or a wrong type is an
// error, whose text is only for logs.
[[nodiscard]] std::expected<JobMeta, std::string> read_job_meta(std::string_view bytes);

}  // namespace kv
