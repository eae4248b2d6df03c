// The answers of the device, queue and settings commands, as far as the
// screens read them.

export type PrinterGuess = 'receipt' | 'label' | 'a4';

export interface PrinterInfo {
  id: string;
  name: string;
  kind: 'windows' | 'network';
  paperMm?: number | null;
  online: boolean;
  guess: PrinterGuess | null;
  isDefault: boolean;
}

export interface SerialPortInfo {
  id: string;
  path: string;
  chip?: string | null;
}

// `list_devices` and `detect_devices`.
export interface DetectResult {
  printers: PrinterInfo[];
  serialPorts: SerialPortInfo[];
}

export type ScaleProtocol = 'toledo8217' | 'casPd2' | 'continuous' | 'commandP' | 'printKey' | 'hid';

// One entry of `scale_detect`.
export interface ScaleCandidate {
  deviceId: string;
  protocol: ScaleProtocol;
  baud: number;
  dataBits: number;
  parity: string;
  stopBits: number;
  sample: string;
}

// What `assign_scale` takes: a found scale without its sample.
export type ScaleChoice = Omit<ScaleCandidate, 'sample'>;

export type SpoolStatus = 'waiting' | 'stuck' | 'printed' | 'error';

export interface QueueJob {
  id: number;
  document: string;
  submittedAt: number;
  status: SpoolStatus;
}

export interface PrinterQueue {
  deviceId: string;
  name: string;
  jobs: QueueJob[];
}

export type JobState = 'queued' | 'printing' | 'done' | 'failed' | 'stuck';

export interface JobSummary {
  jobId: string;
  title: string;
  createdAt: number;
  error?: string | null;
  state: JobState;
}

// `queue_view`.
export interface QueueView {
  printers: PrinterQueue[];
  history: JobSummary[];
}

export interface PairedKeyView {
  keyId: string;
  storeName: string;
  terminalName: string;
  origin: string;
}

// The whole stored roles record. The screen changes only the fields named
// here and sends every other one back as it came.
export interface Roles {
  receipt: { darkness: number; marginDots: number; cut: boolean; [field: string]: unknown };
  label: { widthMm: number; heightMm: number; [field: string]: unknown };
  drawer: { pin: number; [field: string]: unknown };
  scale: { protocol: ScaleProtocol; [field: string]: unknown };
}

// `settings`.
export interface SettingsView {
  roles: Roles;
  pairedKeys: PairedKeyView[];
  autostart: boolean;
  appVersion: string;
}

// `check_update`.
export interface UpdateAnswer {
  state: string;
  version?: string | null;
  message?: string | null;
}
