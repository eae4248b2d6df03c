export { Brand } from './brand';
export type { BrandMode, BrandSize } from './brand';
export { BackBar } from './back_bar';
export { Section } from './section';
export { StateDot } from './state_dot';
export type { Tone } from './state_dot';
export { RoleIcon, ReceiptIcon, LabelIcon, DrawerIcon, ScaleIcon, GearIcon } from './icons';
