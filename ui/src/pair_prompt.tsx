import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Brand } from './parts';
import { secondsLeft } from './rules';
import type { PendingPair } from './types';

// "Permitir" comes alive only this long after the prompt appeared.
export const ALLOW_GUARD_MS = 1500;

// The question put to the person at the PC when a browser asks to pair. Made
// afresh for each requestId (the frame keys it), so the guard and the focus
// start again for every new request.
export function PairPrompt({
  request,
  onAnswer,
}: {
  request: PendingPair;
  onAnswer: (requestId: string, allow: boolean) => void;
}) {
  const shownAt = useRef(Date.now());
  const refuseRef = useRef<HTMLButtonElement>(null);
  const [allowEnabled, setAllowEnabled] = useState(false);
  const [left, setLeft] = useState(() => secondsLeft(request.expiresAt, Date.now()));

  useLayoutEffect(() => {
    refuseRef.current?.focus();
    const timer = setTimeout(() => setAllowEnabled(true), ALLOW_GUARD_MS);
    return () => clearTimeout(timer);
  }, []);

  useLayoutEffect(() => {
    setLeft(secondsLeft(request.expiresAt, Date.now()));
    const timer = setInterval(() => setLeft(secondsLeft(request.expiresAt, Date.now())), 1000);
    return () => clearInterval(timer);
  }, [request.expiresAt]);

  const allow = () => {
    // The timer may lag; the time since the prompt appeared decides.
    if (Date.now() - shownAt.current < ALLOW_GUARD_MS) return;
    onAnswer(request.requestId, true);
  };

  const questionId = `pair-q-${request.requestId}`;
  return (
    <main class="screen splash prompt" role="alertdialog" aria-modal="true" aria-labelledby={questionId}>
      <Brand />
      <p id={questionId} class="prompt-question">
        ¿Permitir que <b>{request.storeName}</b> use las impresoras, el cajón y la balanza de este equipo?
      </p>
      {request.terminalName !== '' && <p class="muted">{request.terminalName}</p>}
      <div class="prompt-answers">
        <button type="button" class="btn btn-primary btn-big" disabled={!allowEnabled} onClick={allow}>
          Permitir
        </button>
        <button
          type="button"
          class="btn btn-ghost btn-big"
          ref={refuseRef}
          onClick={() => onAnswer(request.requestId, false)}
        >
          No permitir
        </button>
      </div>
      <p class="prompt-origin muted small">
        {request.origin}
        {left > 0 ? ` · ${left} s` : ''}
      </p>
    </main>
  );
}
