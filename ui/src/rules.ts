// The frame's rules that depend on nothing but their inputs.
import type { Overview, PendingPair, Screen } from './types';

export type Shown =
  | 'prompt'
  | 'intro'
  | 'preparing'
  | 'portsBusy'
  | 'home'
  | 'settings'
  | 'queues'
  | 'picker';

// Which screen shows; the first rule that holds decides.
export function shownScreen(s: {
  prompt: PendingPair | null;
  introDone: boolean;
  overview: Overview | null;
  screen: Screen;
}): Shown {
  if (s.prompt) return 'prompt';
  if (!s.introDone) return 'intro';
  if (!s.overview || s.overview.server.state === 'starting') return 'preparing';
  if (s.overview.server.state === 'portsBusy') return 'portsBusy';
  return s.screen.name;
}

// The seconds left of a pairing request, rounded to the nearest second
// (halves up), never below 0.
export function secondsLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.floor((expiresAt - now) / 1000 + 0.5));
}

export interface ToastState {
  text: string;
  id: number;
}

// A new text replaces the toast (a fresh life); the text already on show
// keeps the toast as it is.
export function nextToast(current: ToastState | null, text: string, id: number): ToastState {
  return current && current.text === text ? current : { text, id };
}

// The prompt after a request arrives: the same request, unchanged, keeps the
// prompt on show (its guard and its focus); any other replaces it.
export function nextPrompt(current: PendingPair | null, incoming: PendingPair): PendingPair {
  if (
    current &&
    current.requestId === incoming.requestId &&
    current.expiresAt === incoming.expiresAt &&
    current.storeName === incoming.storeName &&
    current.terminalName === incoming.terminalName &&
    current.origin === incoming.origin
  ) {
    return current;
  }
  return incoming;
}

// A pairing request as the events and `pending_pair` carry it, or null.
export function asPendingPair(v: unknown): PendingPair | null {
  if (typeof v !== 'object' || v === null) return null;
  const p = v as Record<string, unknown>;
  if (
    typeof p.requestId !== 'string' ||
    typeof p.storeName !== 'string' ||
    typeof p.origin !== 'string' ||
    typeof p.expiresAt !== 'number'
  ) {
    return null;
  }
  return {
    requestId: p.requestId,
    storeName: p.storeName,
    terminalName: typeof p.terminalName === 'string' ? p.terminalName : '',
    origin: p.origin,
    expiresAt: p.expiresAt,
  };
}

export const PAIR_ALLOWED = 'Listo: Kavri ya puede usar este equipo.';
export const PAIR_REFUSED = 'No se dio permiso.';
export const PAIR_GONE = 'Esa solicitud ya no estaba esperando. Vuelve a emparejar desde Kavri.';

// The toast after an answer: an allowing answer that the station did not take
// (false, or a failure) says so instead of reporting a pairing.
export function pairAnswerToast(allow: boolean, taken: boolean): string {
  if (!allow) return PAIR_REFUSED;
  return taken ? PAIR_ALLOWED : PAIR_GONE;
}
