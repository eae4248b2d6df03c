import { Brand } from './parts';

// The splashes centre one group; its lines keep their own spacing.
export function IntroSplash() {
  return (
    <main class="screen splash">
      <div class="splash-body">
        <Brand mode="intro" />
      </div>
    </main>
  );
}

export function PreparingSplash() {
  return (
    <main class="screen splash">
      <div class="splash-body">
        <Brand mode="pulse" />
        <p class="splash-line muted">Preparando Kavri Veveruv…</p>
      </div>
    </main>
  );
}

export function PortsBusySplash({ process }: { process?: string | null }) {
  return (
    <main class="screen splash">
      <div class="splash-body">
        <Brand />
        <p class="splash-busy strong">Otro programa usa los puertos de Kavri Veveruv.</p>
        {typeof process === 'string' && process !== '' && <p class="muted">Programa: {process}</p>}
        <p class="muted small">Ciérralo (o reinicia la PC) y vuelve a abrir Kavri Veveruv.</p>
      </div>
    </main>
  );
}

// What the window shows when the page itself broke.
export function BrokenSplash() {
  return (
    <main class="screen splash">
      <div class="splash-body">
        <Brand />
        <p class="splash-busy strong">Algo salió mal. Vuelve a intentarlo.</p>
      </div>
    </main>
  );
}
