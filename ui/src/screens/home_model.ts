// What the home screen shows for a role entry and for the job counts.
import type { RoleAction } from '../app';
import type { Tone } from '../parts';
import type { RoleEntry, RoleName, RoleStateName } from '../types';

// A device that stays away this long is shown as lost rather than
// reconnecting.
export const RECONNECT_GRACE_MS = 30_000;

export function stateDot(state: RoleStateName, now: number, sinceMs: number): { tone: Tone; label: string } {
  switch (state) {
    case 'unassigned':
      return { tone: 'gray', label: 'Sin asignar' };
    case 'ready':
      return { tone: 'green', label: 'Lista' };
    case 'busy':
      return { tone: 'green', label: 'Lista · trabajando' };
    case 'offline':
    case 'error':
      return now - sinceMs < RECONNECT_GRACE_MS
        ? { tone: 'amber', label: 'Reconectando…' }
        : { tone: 'red', label: 'Sin conexión' };
  }
}

export interface RowAction {
  action: RoleAction;
  label: string;
  style: 'primary' | 'soft';
}

export function rowAction(state: RoleStateName, role: RoleName): RowAction {
  switch (state) {
    case 'unassigned':
      return { action: 'conectar', label: 'Conectar', style: 'primary' };
    case 'ready':
    case 'busy':
      return { action: 'probar', label: 'Probar', style: 'soft' };
    case 'offline':
    case 'error':
      // A printer that stopped is usually stuck in its queue; the drawer and
      // the scale have no queue to look at.
      return role === 'receipt' || role === 'label'
        ? { action: 'abrir', label: 'Abrir', style: 'primary' }
        : { action: 'conectar', label: 'Conectar', style: 'primary' };
  }
}

export function deviceLine(entry: Pick<RoleEntry, 'role' | 'deviceName'>): string {
  const name = entry.deviceName;
  if (name === null || name === undefined || name === '') return 'Ningún equipo';
  return entry.role === 'drawer' ? `Por ${name}` : name;
}

export function queueLink(queue: { pending: number; stuck: number }): { text: string; muted: boolean } {
  if (queue.pending + queue.stuck <= 0) return { text: 'Colas', muted: true };
  if (queue.stuck > 0) return { text: `${queue.stuck} atascada${queue.stuck >= 2 ? 's' : ''}`, muted: false };
  return { text: `${queue.pending} en cola`, muted: false };
}
