import type { ComponentChildren } from 'preact';

// A titled part of a screen, with an optional hint line under the heading.
export function Section({
  title,
  hint,
  children,
}: {
  title: ComponentChildren;
  hint?: ComponentChildren;
  children?: ComponentChildren;
}) {
  return (
    <section class="section">
      <h2 class="section-title">{title}</h2>
      {hint !== undefined && hint !== null && hint !== '' && <p class="section-hint">{hint}</p>}
      {children}
    </section>
  );
}
