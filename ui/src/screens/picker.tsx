// The device picker of one role: the printers and serial ports the station
// knows (or the scales a search found), a search, the Windows guide for USB
// printers, and the choice or removal of the role's device.
//
// Props:
//   role             the role; "drawer" is taken as "receipt"
//   currentDeviceId  the role's device id now, or null
//   autoDetect       start a search at once, beside the listing
//   onBack           back home (the frame loads the overview)
//   showToast        shows a text as the toast
// The frame makes the picker afresh whenever role or autoDetect changes.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { BackBar, Brand, Section } from '../parts';
import { ROLE_DISPLAY, type RoleName } from '../types';
import {
  PICKER_TITLES,
  pickerRole,
  printerSecondLine,
  scaleChoice,
  scaleName,
  serialSecondLine,
  sortPrinters,
  wantedKind,
} from './picker_model';
import type { DetectResult, ScaleCandidate } from './records';
import './screens.css';

export interface PickerScreenProps {
  role: RoleName;
  currentDeviceId: string | null;
  autoDetect: boolean;
  onBack: () => void;
  showToast: (text: string) => void;
}

function Item({
  title,
  tags,
  detail,
  onPick,
}: {
  title: string;
  tags?: ComponentChildren;
  detail: string;
  onPick: () => void;
}) {
  return (
    <li>
      <button type="button" class="pick-item" onClick={onPick}>
        <span class="pick-title">
          {title}
          {tags}
        </span>
        <span class="pick-detail">{detail}</span>
      </button>
    </li>
  );
}

function Guide() {
  return (
    <p class="pick-guide">
      En la ventana de Windows toca <b>Agregar dispositivo</b> › <b>Agregarla manualmente</b>, elige el puerto USB de
      la impresora y en el driver elige <b>Generic / Text Only</b>. Luego vuelve aquí y toca «Buscar equipos».
    </p>
  );
}

export function PickerScreen({ role: asked, currentDeviceId, autoDetect, onBack, showToast }: PickerScreenProps) {
  const role = pickerRole(asked);
  const [inventory, setInventory] = useState<DetectResult | null>(null);
  const [searching, setSearching] = useState(false);
  const [found, setFound] = useState<ScaleCandidate[] | null>(null);
  const [guideShown, setGuideShown] = useState(false);
  const alive = useRef(true);
  const searchRuns = useRef(false);
  // Once a search has answered, the listing holds nothing newer: a slow
  // listing that answers later would bring back the older cache.
  const searchAnswered = useRef(false);

  const search = async () => {
    if (searchRuns.current) return;
    searchRuns.current = true;
    setSearching(true);
    try {
      if (role === 'scale') {
        const list = await invoke<ScaleCandidate[]>('scale_detect');
        if (alive.current) setFound(Array.isArray(list) ? list : []);
      } else {
        const inv = await invoke<DetectResult>('detect_devices');
        searchAnswered.current = true;
        if (alive.current) setInventory(inv);
      }
    } catch (e) {
      showToast(errorText(e));
    } finally {
      searchRuns.current = false;
      if (alive.current) setSearching(false);
    }
  };

  // Layout effects, so that the calls start as the screen is drawn rather
  // than after the next frame.
  useLayoutEffect(() => {
    if (role !== 'scale') {
      invoke<DetectResult>('list_devices').then(
        (inv) => {
          if (alive.current && !searchAnswered.current) setInventory(inv);
        },
        (e) => showToast(errorText(e)),
      );
      if (autoDetect) void search();
    }
    return () => {
      alive.current = false;
    };
  }, []);

  const done = (text: string) => {
    showToast(text);
    onBack();
  };

  const assign = async (deviceId: string | null) => {
    try {
      await invoke('assign_role', { role, deviceId });
      done(`${ROLE_DISPLAY[role]}: ${deviceId === null ? 'sin equipo.' : 'listo.'}`);
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const assignScale = async (c: ScaleCandidate) => {
    try {
      await invoke('assign_scale', { choice: scaleChoice(c) });
      done('Balanza lista.');
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const prepare = () => {
    setGuideShown(true);
    // It only opens the Windows printer settings; nothing to wait for.
    invoke('prepare_printer').catch(() => undefined);
  };

  const wanted = wantedKind(role);
  const hasDevice = currentDeviceId !== null && currentDeviceId !== '';

  return (
    <main class="screen picker">
      <BackBar onBack={onBack} title={PICKER_TITLES[role]} />
      {searching && (
        <div class="pick-searching">
          <Brand mode="pulse" size="sm" />
          <span class="muted">{role === 'scale' ? 'Buscando la balanza (hasta 15 s)…' : 'Buscando equipos…'}</span>
        </div>
      )}
      {role === 'scale' ? (
        <>
          <Section title="Balanzas encontradas" hint="Conecta la balanza y tócala para usarla.">
            {found === null ? (
              <p class="muted">Toca «Buscar balanza» para probar los puertos de este equipo.</p>
            ) : found.length === 0 ? (
              <p class="muted">No encontramos una balanza. Revisa el cable y que esté encendida.</p>
            ) : (
              <ul class="pick-list">
                {found.map((c, i) => (
                  <Item
                    key={`${c.deviceId}-${i}`}
                    title={scaleName(c.deviceId)}
                    detail={`${c.sample} · ${c.protocol}`}
                    onPick={() => void assignScale(c)}
                  />
                ))}
              </ul>
            )}
          </Section>
          <div class="button-row">
            <button type="button" class="btn btn-primary" disabled={searching} onClick={() => void search()}>
              Buscar balanza
            </button>
          </div>
        </>
      ) : (
        <>
          <Section title="Impresoras">
            {inventory === null ? (
              <p class="muted">Cargando…</p>
            ) : (
              <ul class="pick-list">
                {sortPrinters(inventory.printers ?? [], wanted).map((p) => (
                  <Item
                    key={p.id}
                    title={p.name}
                    tags={
                      <>
                        {p.id === currentDeviceId && <span class="tag">Actual</span>}
                        {p.guess === wanted && <span class="tag tag-blue">Sugerida</span>}
                      </>
                    }
                    detail={printerSecondLine(p)}
                    onPick={() => void assign(p.id)}
                  />
                ))}
                {role !== 'label' &&
                  (inventory.serialPorts ?? []).map((s) => (
                    <Item
                      key={s.id}
                      title={`Puerto ${s.path}`}
                      detail={serialSecondLine(s)}
                      onPick={() => void assign(s.id)}
                    />
                  ))}
                {(inventory.printers ?? []).length === 0 && (
                  <li class="muted pick-empty">No vemos impresoras todavía.</li>
                )}
              </ul>
            )}
          </Section>
          <div class="button-row">
            <button type="button" class="btn btn-primary" disabled={searching} onClick={() => void search()}>
              Buscar equipos
            </button>
            <button type="button" class="btn btn-soft" onClick={prepare}>
              Preparar impresora
            </button>
          </div>
          {guideShown && <Guide />}
        </>
      )}
      {hasDevice && (
        <div>
          <button type="button" class="link link-danger" onClick={() => void assign(null)}>
            Quitar este equipo
          </button>
        </div>
      )}
    </main>
  );
}
