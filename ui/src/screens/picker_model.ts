// The device picker's lists: which printers come first and how each item reads.
import type { Overview, RoleName } from '../types';
import type { PrinterGuess, PrinterInfo, ScaleCandidate, ScaleChoice, SerialPortInfo } from './records';

export type PickerRole = Exclude<RoleName, 'drawer'>;

export const PICKER_TITLES: Record<PickerRole, string> = {
  receipt: 'Impresora de facturas',
  label: 'Impresora de etiquetas',
  scale: 'Balanza',
};

// The drawer has no picker of its own: it hangs on the receipt printer.
export function pickerRole(role: RoleName): PickerRole {
  return role === 'drawer' ? 'receipt' : role;
}

// The device that the role has now, as the last overview tells.
export function currentDeviceId(overview: Overview | null, role: RoleName): string | null {
  return overview?.roles.find((r) => r.role === role)?.deviceId ?? null;
}

export function wantedKind(role: RoleName): PrinterGuess {
  return role === 'label' ? 'label' : 'receipt';
}

// Suggested printers, then those without a guess, then the other kind, then
// office printers; the default one first within each group.
function rank(p: PrinterInfo, wanted: PrinterGuess): number {
  const g = p.guess === wanted ? 0 : p.guess === null || p.guess === undefined ? 1 : p.guess === 'a4' ? 3 : 2;
  return 2 * g + (p.isDefault ? 0 : 1);
}

const spanish = new Intl.Collator('es');

// A new list; printers equal by rank and name keep the inventory's order.
export function sortPrinters(printers: readonly PrinterInfo[], wanted: PrinterGuess): PrinterInfo[] {
  return printers
    .map((p, i) => ({ p, i, r: rank(p, wanted) }))
    .sort((a, b) => a.r - b.r || spanish.compare(a.p.name, b.p.name) || a.i - b.i)
    .map((x) => x.p);
}

export function printerSecondLine(p: Pick<PrinterInfo, 'kind' | 'paperMm' | 'online'>): string {
  let line = p.kind === 'network' ? 'En la red' : 'Windows';
  if (typeof p.paperMm === 'number' && p.paperMm !== 0) line += ` · ${p.paperMm} mm`;
  if (p.online === false) line += ' · fuera de línea';
  return line;
}

export function serialSecondLine(s: Pick<SerialPortInfo, 'chip'>): string {
  return typeof s.chip === 'string' && s.chip !== ''
    ? `Térmica por puerto serie · ${s.chip}`
    : 'Térmica por puerto serie';
}

export function scaleName(deviceId: string): string {
  return deviceId.replace(/^(com|hid):/, '');
}

// What `assign_scale` takes: the found scale with the serial settings under
// which it answered, without the reading that proved them.
export function scaleChoice(c: ScaleCandidate): ScaleChoice {
  return {
    deviceId: c.deviceId,
    protocol: c.protocol,
    baud: c.baud,
    dataBits: c.dataBits,
    parity: c.parity,
    stopBits: c.stopBits,
  };
}
