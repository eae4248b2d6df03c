import { deviceLine, queueLink, rowAction, stateDot } from '../../../ui/src/screens/home_model';
import { printerSecondLine, sortPrinters } from '../../../ui/src/screens/picker_model';
import type { PrinterInfo } from '../../../ui/src/screens/records';

describe('stateDot', () => {
  const now = 1_000_000;
  it.each([
    ['offline', 29_999, 'amber', 'Reconectando…'],
    ['offline', 30_000, 'red', 'Sin conexión'],
    ['error', 29_999, 'amber', 'Reconectando…'],
    ['error', 30_000, 'red', 'Sin conexión'],
    ['busy', 0, 'green', 'Lista · trabajando'],
    ['ready', 0, 'green', 'Lista'],
    ['unassigned', 0, 'gray', 'Sin asignar'],
  ] as const)('%s for %i ms', (state, away, tone, label) => {
    expect(stateDot(state, now, now - away)).toEqual({ tone, label });
  });
});

describe('rowAction', () => {
  it.each([
    ['unassigned', 'receipt', 'conectar', 'Conectar', 'primary'],
    ['unassigned', 'scale', 'conectar', 'Conectar', 'primary'],
    ['ready', 'label', 'probar', 'Probar', 'soft'],
    ['busy', 'scale', 'probar', 'Probar', 'soft'],
    ['offline', 'receipt', 'abrir', 'Abrir', 'primary'],
    ['error', 'label', 'abrir', 'Abrir', 'primary'],
    ['offline', 'drawer', 'conectar', 'Conectar', 'primary'],
    ['error', 'scale', 'conectar', 'Conectar', 'primary'],
  ] as const)('%s %s', (state, role, action, label, style) => {
    expect(rowAction(state, role)).toEqual({ action, label, style });
  });
});

describe('queueLink', () => {
  it.each([
    [0, 0, 'Colas', true],
    [1, 0, '1 en cola', false],
    [0, 1, '1 atascada', false],
    [3, 2, '2 atascadas', false],
  ])('%i pending, %i stuck', (pending, stuck, text, muted) => {
    expect(queueLink({ pending, stuck })).toEqual({ text, muted });
  });
});

describe('deviceLine', () => {
  it.each([
    ['drawer', 'EPSON TM-T20', 'Por EPSON TM-T20'],
    ['receipt', 'EPSON TM-T20', 'EPSON TM-T20'],
    ['scale', 'Puerto COM3', 'Puerto COM3'],
    ['drawer', null, 'Ningún equipo'],
    ['label', null, 'Ningún equipo'],
  ] as const)('%s with %s', (role, deviceName, line) => {
    expect(deviceLine({ role, deviceName })).toBe(line);
  });
});

describe('sortPrinters', () => {
  const p = (name: string, guess: PrinterInfo['guess'], isDefault = false): PrinterInfo => ({
    id: `win:${name}`,
    name,
    kind: 'windows',
    online: true,
    guess,
    isDefault,
  });
  const names = (list: PrinterInfo[], wanted: 'receipt' | 'label') => sortPrinters(list, wanted).map((x) => x.name);

  it('puts the wanted kind first, then no guess, the other kind, and office printers last', () => {
    const list = [p('Oficina', 'a4'), p('Zebra', 'label'), p('Genérica', null), p('Térmica', 'receipt')];
    expect(names(list, 'receipt')).toEqual(['Térmica', 'Genérica', 'Zebra', 'Oficina']);
    expect(names(list, 'label')).toEqual(['Zebra', 'Genérica', 'Térmica', 'Oficina']);
  });

  it('puts the default printer first within its group', () => {
    expect(names([p('A', 'receipt'), p('B', 'receipt', true)], 'receipt')).toEqual(['B', 'A']);
    // A default of a later group does not jump ahead of an earlier group.
    expect(names([p('Oficina', 'a4', true), p('Caja', null)], 'receipt')).toEqual(['Caja', 'Oficina']);
  });

  it('orders names by Spanish collation, not by code units', () => {
    expect(names([p('Oki', null), p('Ñandú', null)], 'receipt')).toEqual(['Ñandú', 'Oki']);
    expect(names([p('Zebra', null), p('Épson', null)], 'receipt')).toEqual(['Épson', 'Zebra']);
  });

  it('keeps the inventory order of equal entries and leaves the inventory as it was', () => {
    const a = { ...p('Igual', null), id: 'win:a' };
    const b = { ...p('Igual', null), id: 'net:192.168.1.50:9100' };
    const list = [a, b];
    expect(sortPrinters(list, 'receipt').map((x) => x.id)).toEqual(['win:a', 'net:192.168.1.50:9100']);
    expect(sortPrinters([b, a], 'receipt').map((x) => x.id)).toEqual(['net:192.168.1.50:9100', 'win:a']);
    expect(list).toEqual([a, b]);
  });
});

describe('printerSecondLine', () => {
  it.each([
    [{ kind: 'windows', online: true }, 'Windows'],
    [{ kind: 'network', paperMm: 80, online: true }, 'En la red · 80 mm'],
    [{ kind: 'windows', paperMm: 0, online: true }, 'Windows'],
    [{ kind: 'windows', paperMm: null, online: false }, 'Windows · fuera de línea'],
    [{ kind: 'network', paperMm: 58, online: false }, 'En la red · 58 mm · fuera de línea'],
  ] as const)('%o', (printer, line) => {
    expect(printerSecondLine(printer)).toBe(line);
  });
});
