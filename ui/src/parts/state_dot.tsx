export type Tone = 'gray' | 'green' | 'amber' | 'red';

// A round mark in the colour of its tone, then its label.
export function StateDot({ tone, label }: { tone: Tone; label: string }) {
  return (
    <span class="statedot">
      <span class={`statedot-mark tone-${tone}`} aria-hidden="true" />
      <span class="statedot-label">{label}</span>
    </span>
  );
}
