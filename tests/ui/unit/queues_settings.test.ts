import { purgeToast, timeAgo } from '../../../ui/src/screens/queues_model';
import { darknessLabel, keyDetail, updateToast } from '../../../ui/src/screens/settings_model';

describe('timeAgo', () => {
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'America/Santo_Domingo';
  });
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  const now = Date.UTC(2026, 2, 10, 15, 30, 0);
  it.each([
    ['59 s', 59_000, 'hace un momento'],
    ['59.4 s', 59_400, 'hace un momento'],
    ['90 s', 90_000, 'hace 2 min'],
    ['3,569 s', 3_569_000, 'hace 59 min'],
    ['a time ahead of the clock', -120_000, 'hace un momento'],
  ])('%s', (_what, ago, text) => {
    expect(timeAgo(now - ago, now)).toBe(text);
  });

  it('gives the local date and time from 3,570 s', () => {
    // 14:30:30 UTC is 10:30 in Santo Domingo. ICU versions differ in the
    // kind of space they put in "a. m.".
    expect(timeAgo(now - 3_570_000, now).replace(/\s/g, ' ')).toBe('10 mar, 10:30 a. m.');
  });
});

describe('purgeToast', () => {
  it.each([
    [0, 'Se quitaron 0 trabajos atascados.'],
    [1, 'Se quitó 1 trabajo atascado.'],
    [2, 'Se quitaron 2 trabajos atascados.'],
  ])('%i', (n, text) => {
    expect(purgeToast(n)).toBe(text);
  });
});

describe('darknessLabel', () => {
  it.each([
    [96, 'Más clara'],
    [112, 'Más clara'],
    [120, 'Normal'],
    [144, 'Normal'],
    [152, 'Más oscura'],
  ])('%i', (darkness, label) => {
    expect(darknessLabel(darkness)).toBe(label);
  });
});

describe('keyDetail', () => {
  it.each([
    ['no terminal', { terminalName: '', origin: 'https://caja.kavri.app' }, ' · caja.kavri.app'],
    ['a terminal', { terminalName: 'Caja 2', origin: 'https://caja.kavri.app' }, ' · Caja 2 · caja.kavri.app'],
    ['a port', { terminalName: '', origin: 'http://localhost:5173' }, ' · localhost:5173'],
    ['an origin that is no URL', { terminalName: '', origin: 'caja kavri' }, ' · caja kavri'],
  ])('%s', (_what, key, text) => {
    expect(keyDetail(key)).toBe(text);
  });
});

describe('updateToast', () => {
  it.each([
    ['ready', { state: 'ready', version: '1.2.0', message: null }, 'Versión 1.2.0 lista; se instala cuando no haya trabajos.'],
    ['upToDate', { state: 'upToDate', version: null, message: 'Kavri Veveruv está al día.' }, 'Ya tienes la última versión.'],
    ['error', { state: 'error', version: null, message: 'No hay conexión.' }, 'No hay conexión.'],
    ['an unknown state', { state: 'raro', version: null, message: null }, 'No se pudo buscar la actualización.'],
  ])('%s', (_what, answer, text) => {
    expect(updateToast(answer)).toBe(text);
  });
});
