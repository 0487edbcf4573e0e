// What the back end says about remote desktop: hosting, requests, sessions and the account's computers.

export type RemoteHostInfo = { id: string; code: string; screen_allowed: boolean; input_allowed: boolean };
// `account`: sent by one of the account's computers.
export type RequestEvent = { request_id: string; name: string; account?: boolean };
// `remote_host_requests`: an attended request still waiting, with how long it has waited.
export type WaitingRequest = RequestEvent & { age_ms: number };
export type DeviceView = {
  name: string;
  sign_pk: string;
  unattended: boolean;
  os: string;
  model: string;
  version: string;
  online: boolean;
  running: boolean;
  last_seen: number | null;
  country: string;
  me: boolean;
  trusted_until: number | null;
  password_saved: boolean;
};
