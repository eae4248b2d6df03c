// The home screen: the store, the four roles with their state and action, and
// the links to the settings and the queues.
//
// Props:
//   overview  the last overview; the screen shows only what it holds
//   now       the overview's `now`, the time the state dots are judged at
//   busyRole  the role whose test runs, or null
//   onAction  runs a row's action for its role (the frame runs the test,
//             or opens the picker or the queues)
//   navigate  sets the screen
import type { RoleAction } from '../app';
import { Brand, GearIcon, RoleIcon, StateDot } from '../parts';
import { ROLE_DISPLAY, type Overview, type RoleEntry, type RoleName, type Screen } from '../types';
import { deviceLine, queueLink, rowAction, stateDot } from './home_model';
import { pickerRole } from './picker_model';
import './screens.css';

export interface HomeScreenProps {
  overview: Overview;
  now: number;
  busyRole: RoleName | null;
  onAction: (role: RoleName, action: RoleAction) => void;
  navigate: (screen: Screen) => void;
}

function RoleRow({
  entry,
  now,
  busy,
  onAction,
  navigate,
}: {
  entry: RoleEntry;
  now: number;
  busy: boolean;
  onAction: (role: RoleName, action: RoleAction) => void;
  navigate: (screen: Screen) => void;
}) {
  const dot = stateDot(entry.state, now, entry.sinceMs);
  const act = rowAction(entry.state, entry.role);
  const openPicker = () => navigate({ name: 'picker', role: pickerRole(entry.role), autoDetect: false });
  return (
    <li class="role-row">
      <span class="role-tile">
        <RoleIcon role={entry.role} />
      </span>
      <button type="button" class="role-main" title="Cambiar equipo" onClick={openPicker}>
        <span class="role-name">{ROLE_DISPLAY[entry.role]}</span>
        <span class="role-device">{deviceLine(entry)}</span>
        <StateDot tone={dot.tone} label={dot.label} />
      </button>
      <button type="button" class={`btn btn-${act.style}`} disabled={busy} onClick={() => onAction(entry.role, act.action)}>
        {busy ? '…' : act.label}
      </button>
    </li>
  );
}

export function HomeScreen({ overview, now, busyRole, onAction, navigate }: HomeScreenProps) {
  const link = queueLink(overview.queue);
  return (
    <main class="screen home">
      <header class="home-head">
        <Brand size="sm" />
        {typeof overview.store === 'string' ? (
          <p class="home-store">Conectado con {overview.store}</p>
        ) : (
          <p class="home-store muted">Esperando a Kavri</p>
        )}
      </header>
      {overview.updatePending === true && (
        <p class="home-update">Kavri Veveruv se actualizará en un momento.</p>
      )}
      <ul class="role-list" aria-label="Equipos">
        {overview.roles.map((entry) => (
          <RoleRow
            key={entry.role}
            entry={entry}
            now={now}
            busy={busyRole === entry.role}
            onAction={onAction}
            navigate={navigate}
          />
        ))}
      </ul>
      <footer class="home-foot">
        <button type="button" class="link link-plain home-settings" onClick={() => navigate({ name: 'settings' })}>
          <GearIcon />
          Ajustes
        </button>
        <button
          type="button"
          class={link.muted ? 'link link-muted' : 'link'}
          onClick={() => navigate({ name: 'queues' })}
        >
          {link.text}
        </button>
      </footer>
    </main>
  );
}
