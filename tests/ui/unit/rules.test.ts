import { errorText, GENERIC_ERROR } from '../../../ui/src/bridge';
import {
  nextPrompt,
  nextToast,
  pairAnswerToast,
  secondsLeft,
  shownScreen,
  PAIR_ALLOWED,
  PAIR_GONE,
  PAIR_REFUSED,
} from '../../../ui/src/rules';
import type { Overview, PendingPair, Screen } from '../../../ui/src/types';

describe('errorText', () => {
  it.each([
    ['a text, unchanged', 'Rol desconocido.', 'Rol desconocido.'],
    ['a script error, by its message', new TypeError('x is undefined'), 'x is undefined'],
    ['a DOM exception, by its message', new DOMException('command nope not found'), 'command nope not found'],
    ['an error without a message', new Error(''), GENERIC_ERROR],
    ['an empty text', '', GENERIC_ERROR],
    ['a number', 42, GENERIC_ERROR],
    ['null', null, GENERIC_ERROR],
    ['undefined', undefined, GENERIC_ERROR],
    ['a plain object with a message', { message: 'no es un error' }, GENERIC_ERROR],
  ])('%s', (_what, failure, shown) => {
    expect(errorText(failure)).toBe(shown);
  });
});

const overview = (server: Overview['server']): Overview => ({
  server,
  store: null,
  now: 0,
  updatePending: false,
  queue: { pending: 0, stuck: 0 },
  roles: [],
});
const request: PendingPair = {
  requestId: 'r1',
  storeName: 'Tienda',
  terminalName: '',
  origin: 'https://app.kavri.do',
  expiresAt: 60_000,
};
const listening = overview({ state: 'listening', port: 17321 });
const picker: Screen = { name: 'picker', role: 'receipt', autoDetect: true };

describe('the screen rule', () => {
  it.each([
    ['the prompt covers the intro', request, false, null, picker, 'prompt'],
    ['the prompt covers ports busy', request, true, overview({ state: 'portsBusy', process: 'x.exe' }), picker, 'prompt'],
    ['the intro before any overview', null, false, null, picker, 'intro'],
    ['the intro over a listening server', null, false, listening, picker, 'intro'],
    ['preparing without an overview', null, true, null, picker, 'preparing'],
    ['preparing while the server starts', null, true, overview({ state: 'starting' }), picker, 'preparing'],
    ['ports busy over the chosen screen', null, true, overview({ state: 'portsBusy', process: null }), picker, 'portsBusy'],
    ['the chosen screen once listening', null, true, listening, picker, 'picker'],
    ['home by default', null, true, listening, { name: 'home' }, 'home'],
    ['settings', null, true, listening, { name: 'settings' }, 'settings'],
    ['queues', null, true, listening, { name: 'queues' }, 'queues'],
  ] as const)('%s', (_what, prompt, introDone, ov, screen, shown) => {
    expect(shownScreen({ prompt, introDone, overview: ov, screen })).toBe(shown);
  });
});

describe('seconds left', () => {
  it.each([
    [59_400, 59],
    [59_500, 60],
    [400, 0],
    [500, 1],
    [0, 0],
    [-5_000, 0],
  ])('%i ms left shows %i', (ms, seconds) => {
    const now = 1_800_000_000_000;
    expect(secondsLeft(now + ms, now)).toBe(seconds);
  });
});

describe('the toast rule', () => {
  it('keeps the toast on show for the same text and replaces it for another', () => {
    const first = nextToast(null, 'Hola', 1);
    expect(first).toEqual({ text: 'Hola', id: 1 });
    expect(nextToast(first, 'Hola', 2)).toBe(first);
    expect(nextToast(first, 'Adiós', 3)).toEqual({ text: 'Adiós', id: 3 });
  });
});

describe('the prompt rule', () => {
  it('keeps the prompt for the same request and replaces it for another', () => {
    expect(nextPrompt(request, { ...request })).toBe(request);
    const other = { ...request, requestId: 'r2' };
    expect(nextPrompt(request, other)).toBe(other);
    const later = { ...request, expiresAt: 90_000 };
    expect(nextPrompt(request, later)).toBe(later);
    expect(nextPrompt(null, request)).toBe(request);
  });

  it.each([
    [true, true, PAIR_ALLOWED],
    [true, false, PAIR_GONE],
    [false, true, PAIR_REFUSED],
    [false, false, PAIR_REFUSED],
  ])('allow %s, taken %s: the toast', (allow, taken, text) => {
    expect(pairAnswerToast(allow, taken)).toBe(text);
  });
});
