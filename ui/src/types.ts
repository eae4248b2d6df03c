// The records that the station's commands answer and its events carry, as far
// as the page reads them.

export type RoleName = 'receipt' | 'label' | 'drawer' | 'scale';

export const ROLE_NAMES: readonly RoleName[] = ['receipt', 'label', 'drawer', 'scale'];

export const ROLE_DISPLAY: Record<RoleName, string> = {
  receipt: 'Facturas',
  label: 'Etiquetas',
  drawer: 'Cajón',
  scale: 'Balanza',
};

export type ServerStatus =
  | { state: 'starting' }
  | { state: 'listening'; port: number }
  | { state: 'portsBusy'; process?: string | null };

export type RoleStateName = 'ready' | 'offline' | 'busy' | 'error' | 'unassigned';

export interface RoleEntry {
  role: RoleName;
  deviceId: string | null;
  deviceName: string | null;
  state: RoleStateName;
  sinceMs: number;
  detail?: string | null;
}

export interface Overview {
  server: ServerStatus;
  store: string | null;
  machineName?: string;
  version?: string;
  now: number;
  updatePending: boolean;
  queue: { pending: number; stuck: number };
  roles: RoleEntry[];
}

export interface PendingPair {
  requestId: string;
  storeName: string;
  terminalName: string;
  origin: string;
  expiresAt: number;
}

// The screen that the user (or "open-detect") chose.
export type Screen =
  | { name: 'home' }
  | { name: 'settings' }
  | { name: 'queues' }
  | { name: 'picker'; role: RoleName; autoDetect: boolean };
