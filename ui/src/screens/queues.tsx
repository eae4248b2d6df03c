// The Windows queues of the role printers, with a way to clear stuck jobs,
// and the station's recent jobs, from which a finished one can be sent again.
//
// Props:
//   onBack       back home
//   showToast    shows a text as the toast
//   refreshTick  the frame's refresh counter; every change loads again
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { BackBar, Section } from '../parts';
import { JOB_LABELS, SPOOL_LABELS, documentText, purgeToast, timeAgo, type LabelTone } from './queues_model';
import type { JobSummary, PrinterQueue, QueueView } from './records';
import './screens.css';

export interface QueuesScreenProps {
  onBack: () => void;
  showToast: (text: string) => void;
  refreshTick: number;
}

function StateLabel({ label, tone }: { label: string; tone: LabelTone }) {
  return <span class={`state-label text-${tone}`}>{label}</span>;
}

function PrinterSection({ printer, now, onPurge }: { printer: PrinterQueue; now: number; onPurge: () => void }) {
  const jobs = printer.jobs ?? [];
  return (
    <Section title={printer.name}>
      {jobs.length === 0 ? (
        <p class="muted">La cola está vacía.</p>
      ) : (
        <ul class="q-list">
          {jobs.map((job) => {
            const s = SPOOL_LABELS[job.status] ?? { label: job.status, tone: 'muted' };
            return (
              <li key={job.id} class="q-row">
                <span class="q-left">
                  {documentText(job)}
                  <span class="muted small"> · {timeAgo(job.submittedAt, now)}</span>
                </span>
                <span class="q-right">
                  <StateLabel label={s.label} tone={s.tone} />
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {jobs.some((job) => job.status === 'stuck') && (
        <div>
          <button type="button" class="btn btn-primary" onClick={onPurge}>
            Limpiar cola atascada
          </button>
        </div>
      )}
    </Section>
  );
}

function HistoryRow({ entry, now, onRetry }: { entry: JobSummary; now: number; onRetry: () => void }) {
  const s = JOB_LABELS[entry.state] ?? { label: entry.state, tone: 'muted', retry: false };
  return (
    <li class="q-row">
      <span class="q-left">
        {entry.title}
        <span class="muted small"> · {timeAgo(entry.createdAt, now)}</span>
        {typeof entry.error === 'string' && entry.error !== '' && <span class="q-error muted small">{entry.error}</span>}
      </span>
      <span class="q-right">
        <StateLabel label={s.label} tone={s.tone} />
        {s.retry && (
          <button type="button" class="link" onClick={onRetry}>
            Reintentar
          </button>
        )}
      </span>
    </li>
  );
}

export function QueuesScreen({ onBack, showToast, refreshTick }: QueuesScreenProps) {
  const [view, setView] = useState<QueueView | null>(null);
  const alive = useRef(true);
  useLayoutEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // Loads are not kept apart: the answer that arrives last is shown.
  const load = () =>
    invoke<QueueView>('queue_view').then(
      (v) => {
        if (alive.current) setView(v);
      },
      (e) => showToast(errorText(e)),
    );

  // Layout effects, so that the calls start as the screen is drawn rather
  // than after the next frame.
  useLayoutEffect(() => {
    void load();
  }, [refreshTick]);

  const purge = async (deviceId: string) => {
    try {
      const n = await invoke<number>('purge_queue', { deviceId });
      showToast(purgeToast(Number(n)));
      void load();
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const retry = async (jobId: string) => {
    try {
      await invoke('retry_job', { jobId });
      showToast('Lo mandamos otra vez.');
      void load();
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const now = Date.now();
  const printers = view?.printers ?? [];
  const history = view?.history ?? [];

  return (
    <main class="screen queues">
      <BackBar onBack={onBack} title="Colas" />
      {view === null ? (
        <p class="muted">Cargando…</p>
      ) : (
        printers.length === 0 && (
          <p class="muted">Las colas de Windows aparecen cuando asignas una impresora de Windows.</p>
        )
      )}
      {printers.map((p) => (
        <PrinterSection key={p.deviceId} printer={p} now={now} onPurge={() => void purge(p.deviceId)} />
      ))}
      <Section title="Historial">
        {view !== null && history.length === 0 ? (
          <p class="muted">Todavía no hay trabajos.</p>
        ) : (
          <ul class="q-list">
            {history.map((entry) => (
              <HistoryRow key={entry.jobId} entry={entry} now={now} onRetry={() => void retry(entry.jobId)} />
            ))}
          </ul>
        )}
      </Section>
    </main>
  );
}
