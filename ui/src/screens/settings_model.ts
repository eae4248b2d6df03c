// How the settings screen reads the paired keys, the darkness and the
// update check's answer.
import type { PairedKeyView, ScaleProtocol, UpdateAnswer } from './records';

export const SCALE_PROTOCOLS: readonly { value: ScaleProtocol; label: string }[] = [
  { value: 'toledo8217', label: 'Toledo 8217' },
  { value: 'casPd2', label: 'CAS PD-II' },
  { value: 'continuous', label: 'Continuo' },
  { value: 'commandP', label: 'Comando P' },
  { value: 'printKey', label: 'Con botón PRINT' },
  { value: 'hid', label: 'USB (HID)' },
];

export function darknessLabel(darkness: number): string {
  if (darkness <= 112) return 'Más clara';
  if (darkness >= 152) return 'Más oscura';
  return 'Normal';
}

// The host of an origin, with its port when it names one. config.json can be
// edited by hand, so an origin that does not read as a URL shows as it is
// rather than breaking the screen.
export function originHost(origin: string): string {
  try {
    const host = new URL(origin).host;
    return host === '' ? origin : host;
  } catch {
    return origin;
  }
}

// The muted part after the store name: " · {terminal} · {host}".
export function keyDetail(key: Pick<PairedKeyView, 'terminalName' | 'origin'>): string {
  const terminal = typeof key.terminalName === 'string' && key.terminalName !== '' ? `· ${key.terminalName} ` : '';
  return ` ${terminal}· ${originHost(key.origin)}`;
}

export function updateToast(answer: UpdateAnswer | null | undefined): string {
  if (answer?.state === 'ready') return `Versión ${answer.version ?? ''} lista; se instala cuando no haya trabajos.`;
  if (answer?.state === 'upToDate') return 'Ya tienes la última versión.';
  return typeof answer?.message === 'string' && answer.message !== ''
    ? answer.message
    : 'No se pudo buscar la actualización.';
}

// A number field's text as the working copy holds it; an empty field is 0.
export function fieldNumber(text: string): number {
  if (text.trim() === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}
