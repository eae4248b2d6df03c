import { Brand } from './parts';

export function IntroSplash() {
  return (
    <main class="screen splash">
      <Brand mode="intro" />
    </main>
  );
}

export function PreparingSplash() {
  return (
    <main class="screen splash">
      <Brand mode="pulse" />
      <p class="splash-line muted">Preparando Kavri Veveruv…</p>
    </main>
  );
}

export function PortsBusySplash({ process }: { process?: string | null }) {
  return (
    <main class="screen splash">
      <Brand />
      <p class="splash-busy strong">Otro programa usa los puertos de Kavri Veveruv.</p>
      {typeof process === 'string' && process !== '' && <p class="muted">Programa: {process}</p>}
      <p class="muted small">Ciérralo (o reinicia la PC) y vuelve a abrir Kavri Veveruv.</p>
    </main>
  );
}

// What the window shows when the page itself broke.
export function BrokenSplash() {
  return (
    <main class="screen splash">
      <Brand />
      <p class="splash-busy strong">Algo salió mal. Vuelve a intentarlo.</p>
    </main>
  );
}
