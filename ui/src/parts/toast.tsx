import { useLayoutEffect } from 'preact/hooks';
import type { ToastState } from '../rules';

// The toast's whole life; the stylesheet's animation lasts as long.
export const TOAST_LIFE_MS = 3200;

// One toast, made afresh for each new text (the parent keys it by id). When
// its life ends it asks to be cleared. It sits in the frame's status region.
export function Toast({ toast, onDone }: { toast: ToastState; onDone: (id: number) => void }) {
  useLayoutEffect(() => {
    const timer = setTimeout(() => onDone(toast.id), TOAST_LIFE_MS);
    return () => clearTimeout(timer);
  }, [toast.id]);
  return (
    <div class="toast">
      {toast.text}
    </div>
  );
}
