export type BrandMode = 'static' | 'intro' | 'pulse';
export type BrandSize = 'lg' | 'sm';

// The brand block: the logo and the word mark "Kavri Veveruv".
export function Brand({ mode = 'static', size = 'lg' }: { mode?: BrandMode; size?: BrandSize }) {
  const px = size === 'lg' ? 72 : 28;
  return (
    <div class={`brand brand-${size} brand-${mode}`} role="img" aria-label="Kavri Veveruv">
      <img class="brand-logo" src="/kavri-station-icon.svg" alt="" width={px} height={px} />
      <span class="brand-word">
        <b>Kavri</b> <span class="brand-accent">Veveruv</span>
      </span>
    </div>
  );
}
