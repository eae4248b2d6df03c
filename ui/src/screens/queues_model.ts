// How the queues screen reads the Windows queues and the station's jobs.
import type { JobState, QueueJob, SpoolStatus } from './records';

export type LabelTone = 'muted' | 'green' | 'red';

export const SPOOL_LABELS: Record<SpoolStatus, { label: string; tone: LabelTone }> = {
  waiting: { label: 'En espera', tone: 'muted' },
  stuck: { label: 'Atascada', tone: 'red' },
  printed: { label: 'Impresa', tone: 'green' },
  error: { label: 'Con error', tone: 'red' },
};

export const JOB_LABELS: Record<JobState, { label: string; tone: LabelTone; retry: boolean }> = {
  queued: { label: 'En cola', tone: 'muted', retry: false },
  printing: { label: 'Imprimiendo', tone: 'muted', retry: false },
  done: { label: 'Impresa', tone: 'green', retry: true },
  failed: { label: 'No se imprimió', tone: 'red', retry: true },
  stuck: { label: 'Atascada', tone: 'red', retry: true },
};

export function documentText(job: Pick<QueueJob, 'id' | 'document'>): string {
  return job.document === '' || job.document === undefined || job.document === null ? `Trabajo ${job.id}` : job.document;
}

export function purgeToast(n: number): string {
  return n === 1 ? 'Se quitó 1 trabajo atascado.' : `Se quitaron ${n} trabajos atascados.`;
}

const halvesUp = (x: number) => Math.floor(x + 0.5);

const DATE_TIME: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' };

// How long ago `t` was, from `now` (both Unix ms); past an hour, the local
// date and time. A time ahead of the PC's clock counts as just now.
export function timeAgo(t: number, now: number): string {
  const s = Math.max(0, halvesUp((now - t) / 1000));
  if (s < 60) return 'hace un momento';
  const m = halvesUp(s / 60);
  if (m < 60) return `hace ${m} min`;
  // Made here, not once, so that it follows the PC's time zone as it is now.
  return new Intl.DateTimeFormat('es-DO', DATE_TIME).format(new Date(t));
}
