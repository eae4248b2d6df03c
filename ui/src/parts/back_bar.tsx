import type { ComponentChildren } from 'preact';

// The head of every screen but home and the prompt: the way back, then the
// screen's title as the page heading.
export function BackBar({ onBack, title }: { onBack: () => void; title: ComponentChildren }) {
  return (
    <header class="backbar">
      <button type="button" class="link" onClick={onBack}>
        {'‹ '}Inicio
      </button>
      <h1 class="backbar-title">{title}</h1>
    </header>
  );
}
