// The station's events. The window calls window.__kavriEvent(name, payload)
// with the payload as JSON text; subscribers get the parsed value (null for
// the events without one).

export type EventName = 'veveruv-changed' | 'pair-request' | 'toast' | 'open-detect';

import { listenToHost } from './bridge';

type Handler = (payload: unknown) => void;

const subscribers = new Map<string, Set<Handler>>();

declare global {
  interface Window {
    __kavriEvent?: (name: string, payload?: unknown) => void;
  }
}

function decode(payload: unknown): unknown {
  if (payload === undefined) return null;
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    // Already a plain text rather than its JSON form.
    return payload;
  }
}

export function dispatchEvent(name: string, payload?: unknown): void {
  const set = subscribers.get(name);
  if (!set) return;
  const value = decode(payload);
  // A copy: handlers that subscribe or unsubscribe during the fan-out do not
  // disturb it.
  for (const fn of [...set]) {
    try {
      fn(value);
    } catch (e) {
      console.error(e);
    }
  }
}

// Subscribes `fn` to the event `name`; the answer releases the subscription.
export function onEvent(name: EventName, fn: Handler): () => void {
  let set = subscribers.get(name);
  if (!set) {
    set = new Set();
    subscribers.set(name, set);
  }
  set.add(fn);
  return () => {
    subscribers.get(name)?.delete(fn);
  };
}

window.__kavriEvent = dispatchEvent;
listenToHost(dispatchEvent);
