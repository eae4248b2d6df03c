/*
 * Turns a job into device bytes: the spec is first checked against its maxima, then std::visit
 * picks the overload for the type it holds, which fills the renderer's parameters from the job,
 * its spec and the role settings. Receipts and labels are given the path of the job's image in the
 * jobs folder; the drawer kick and the two tests are given none.
 */
#include "veveruv/render_job.h"

#include "print/escpos.h"
#include "print/label.h"

namespace kv {

namespace {

LabelLanguageSetting language_of(LabelLanguage l) {
  switch (l) {
    case LabelLanguage::Zpl: return LabelLanguageSetting::Zpl;
    case LabelLanguage::Tspl: return LabelLanguageSetting::Tspl;
    case LabelLanguage::Auto: break;
  }
  // Reached for Auto, which leaves the switch by its break, and for a value outside the enum.
  return LabelLanguageSetting::Auto;
}

}  // namespace

std::expected<std::string, std::string> render_job(const JobMeta& job, const RenderInputs& in) {
  const auto& receipt = in.settings.roles.receipt;
  const auto& label = in.settings.roles.label;
  // One overload per spec type: std::visit does not compile when an alternative has none that
  // fits.
  struct Render {
    const JobMeta& job;
    const RenderInputs& in;
    const ReceiptRole& receipt;
    const LabelRole& label;

    std::expected<std::string, std::string> operator()(const JobSpec::Receipt& r) const {
      ReceiptParams p;
      p.width_dots = r.width_dots;
      p.copies = r.copies;
      p.cut = r.cut;
      p.open_drawer = r.open_drawer;
      p.created_at = job.created_at;
      p.role_width_dots = receipt.width_dots;
      p.darkness = receipt.darkness;
      p.margin_dots = receipt.margin_dots;
      p.role_cut = receipt.cut;
      p.drawer_pin = in.settings.roles.drawer.pin;
      return render_receipt_file(job_png_path(in.jobs_dir, job.job_id), p, in.now_unix_ms);
    }
    std::expected<std::string, std::string> operator()(const JobSpec::Drawer& d) const {
      return render_drawer_kick(d.pin);
    }
    std::expected<std::string, std::string> operator()(const JobSpec::TestReceipt& t) const {
      return render_test_receipt(t.width_dots, receipt.cut ? PaperCut::kYes : PaperCut::kNo, in.machine_name);
    }
    std::expected<std::string, std::string> operator()(const JobSpec::Label& l) const {
      LabelParams p{l.width_mm, l.height_mm, l.dpi, l.copies, language_of(label.language), in.printer_name};
      return render_label_file(job_png_path(in.jobs_dir, job.job_id), p);
    }
    std::expected<std::string, std::string> operator()(const JobSpec::TestLabel& t) const {
      // A test label is one copy with the size of its spec, but its language comes from the label
      // role, as for a real label.
      LabelParams p{t.width_mm, t.height_mm, t.dpi, 1, language_of(label.language), in.printer_name};
      return render_test_label(p);
    }
  };
  if (auto ok = check_spec_maxima(job.spec); !ok) return std::unexpected(ok.error());
  return std::visit(Render{job, in, receipt, label}, job.spec.value);
}

}  // namespace kv
