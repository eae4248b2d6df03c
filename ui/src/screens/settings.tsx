// The settings: paired browsers, start with Windows, the version and its
// update check, and, folded away, the fine settings of the roles, edited on a
// working copy that only "Guardar" sends.
//
// Props:
//   onBack     back home; unsaved changes are dropped
//   showToast  shows a text as the toast
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { BackBar, Section } from '../parts';
import type { PairedKeyView, Roles, SettingsView, UpdateAnswer } from './records';
import { SCALE_PROTOCOLS, darknessLabel, fieldNumber, keyDetail, updateToast } from './settings_model';
import './screens.css';

export interface SettingsScreenProps {
  onBack: () => void;
  showToast: (text: string) => void;
}

// A number field that shows what the user types (an emptied field stays
// empty) while the working copy holds its number. Values out of range are
// sent as typed: the station's validation names the fault. It starts from
// `value`; its key changes with every load.
function NumberField({
  id,
  value,
  min,
  max,
  label,
  wide,
  onChange,
}: {
  id?: string;
  value: number;
  min: number;
  max: number;
  label?: string;
  wide?: boolean;
  onChange: (n: number) => void;
}) {
  const [text, setText] = useState(String(value));
  return (
    <input
      id={id}
      class={wide === false ? 'field field-narrow' : 'field'}
      type="number"
      min={min}
      max={max}
      aria-label={label}
      value={text}
      onInput={(e) => {
        const t = e.currentTarget.value;
        setText(t);
        onChange(fieldNumber(t));
      }}
    />
  );
}

function KeyRow({ k, onRemove }: { k: PairedKeyView; onRemove: () => void }) {
  return (
    <li class="q-row">
      <span class="q-left">
        {k.storeName}
        <span class="muted small">{keyDetail(k)}</span>
      </span>
      <span class="q-right">
        <button type="button" class="link link-danger" onClick={onRemove}>
          Quitar
        </button>
      </span>
    </li>
  );
}

export function SettingsScreen({ onBack, showToast }: SettingsScreenProps) {
  const [view, setView] = useState<SettingsView | null>(null);
  const [working, setWorking] = useState<Roles | null>(null);
  const [checking, setChecking] = useState(false);
  // Raised on every load so that the number fields show the loaded values.
  const [loads, setLoads] = useState(0);
  const alive = useRef(true);
  const checkRuns = useRef(false);

  const load = async () => {
    try {
      const v = await invoke<SettingsView>('settings');
      if (!alive.current) return;
      setView(v);
      setWorking(JSON.parse(JSON.stringify(v.roles)) as Roles);
      setLoads((n) => n + 1);
    } catch (e) {
      showToast(errorText(e));
    }
  };

  // Layout effects, so that the calls start as the screen is drawn rather
  // than after the next frame.
  useLayoutEffect(() => {
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const setField = <R extends keyof Roles>(role: R, field: keyof Roles[R], value: unknown) =>
    setWorking((w) => (w ? { ...w, [role]: { ...w[role], [field]: value } } : w));

  const removeKey = (keyId: string) => {
    // Either answer means the list may have changed; a failure leaves it.
    invoke('remove_key', { keyId }).then(
      () => void load(),
      () => undefined,
    );
  };

  const setAutostart = async (input: HTMLInputElement) => {
    const enabled = input.checked;
    // The switch shows what the station reports, not what was asked.
    input.checked = view?.autostart === true;
    try {
      const on = (await invoke<boolean>('set_autostart', { enabled })) === true;
      if (alive.current) setView((v) => (v ? { ...v, autostart: on } : v));
      input.checked = on;
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const checkUpdate = async () => {
    if (checkRuns.current) return;
    checkRuns.current = true;
    setChecking(true);
    try {
      showToast(updateToast(await invoke<UpdateAnswer>('check_update')));
    } catch (e) {
      showToast(errorText(e));
    } finally {
      checkRuns.current = false;
      if (alive.current) setChecking(false);
    }
  };

  const save = async () => {
    if (!working) return;
    try {
      await invoke('save_roles', { roles: working });
      showToast('Ajustes guardados.');
      void load();
    } catch (e) {
      // The working copy stays, so the user can correct it.
      showToast(errorText(e));
    }
  };

  if (!view || !working) {
    return (
      <main class="screen settings">
        <BackBar onBack={onBack} title="Ajustes" />
      </main>
    );
  }

  const keys = view.pairedKeys ?? [];
  const pin = working.drawer.pin;
  return (
    <main class="screen settings">
      <BackBar onBack={onBack} title="Ajustes" />
      <Section title="Equipos emparejados" hint="Navegadores de Kavri que pueden usar este equipo.">
        {keys.length === 0 ? (
          <p class="muted">Todavía ninguno. Conecta desde Kavri › Ajustes › Recibo › Equipos.</p>
        ) : (
          <ul class="q-list">
            {keys.map((k) => (
              <KeyRow key={k.keyId} k={k} onRemove={() => removeKey(k.keyId)} />
            ))}
          </ul>
        )}
      </Section>
      <Section title="Inicio">
        <label class="switch">
          <input
            type="checkbox"
            checked={view.autostart === true}
            onChange={(e) => void setAutostart(e.currentTarget)}
          />
          <span>Iniciar con Windows</span>
        </label>
      </Section>
      <Section title="Versión">
        <div class="q-row version-row">
          <span class="q-left">Kavri Veveruv {view.appVersion}</span>
          <span class="q-right">
            <button type="button" class="btn btn-soft" disabled={checking} onClick={() => void checkUpdate()}>
              {checking ? 'Buscando…' : 'Buscar actualización'}
            </button>
          </span>
        </div>
      </Section>
      <details class="fold">
        <summary>Ajustes finos</summary>
        <div class="fold-body">
          <div class="control">
            <label for="set-darkness">Oscuridad de la factura</label>
            <input
              id="set-darkness"
              type="range"
              min={96}
              max={176}
              step={8}
              value={String(working.receipt.darkness)}
              onInput={(e) => setField('receipt', 'darkness', fieldNumber(e.currentTarget.value))}
            />
            <span class="muted small">{darknessLabel(working.receipt.darkness)}</span>
          </div>
          <div class="control">
            <label for="set-margin">Margen izquierdo (puntos)</label>
            <NumberField
              key={`margin-${loads}`}
              id="set-margin"
              value={working.receipt.marginDots}
              min={0}
              max={64}
              onChange={(n) => setField('receipt', 'marginDots', n)}
            />
          </div>
          <label class="switch">
            <input
              type="checkbox"
              checked={working.receipt.cut === true}
              onChange={(e) => setField('receipt', 'cut', e.currentTarget.checked)}
            />
            <span>Cortar el papel al final</span>
          </label>
          <div class="control">
            <span class="control-label">Pin del cajón</span>
            <div class="segmented" role="radiogroup" aria-label="Pin del cajón">
              {[2, 5].map((n) => (
                <button
                  key={n}
                  type="button"
                  role="radio"
                  aria-checked={pin === n}
                  class={pin === n ? 'segment segment-on' : 'segment'}
                  onClick={() => setField('drawer', 'pin', n)}
                >
                  Pin {n}
                </button>
              ))}
            </div>
          </div>
          <div class="control">
            <span class="control-label">Tamaño de etiqueta (mm)</span>
            <div class="size-fields">
              <NumberField
                key={`width-${loads}`}
                value={working.label.widthMm}
                min={10}
                max={120}
                label="Ancho en mm"
                wide={false}
                onChange={(n) => setField('label', 'widthMm', n)}
              />
              <span class="muted">×</span>
              <NumberField
                key={`height-${loads}`}
                value={working.label.heightMm}
                min={10}
                max={250}
                label="Alto en mm"
                wide={false}
                onChange={(n) => setField('label', 'heightMm', n)}
              />
            </div>
          </div>
          <div class="control">
            <label for="set-protocol">Protocolo de la balanza</label>
            <select
              id="set-protocol"
              class="field"
              value={working.scale.protocol}
              onChange={(e) => setField('scale', 'protocol', e.currentTarget.value)}
            >
              {SCALE_PROTOCOLS.map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </div>
          <div>
            <button type="button" class="btn btn-primary" onClick={() => void save()}>
              Guardar
            </button>
          </div>
        </div>
      </details>
    </main>
  );
}
