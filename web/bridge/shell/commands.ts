// The shell's command call. A command is a POST to
// "ipc://localhost/" + the percent-encoded command name:
// - JSON arguments: body JSON.stringify(args), Content-Type application/json;
// - raw bodies: the bytes themselves, Content-Type application/octet-stream,
//   with the command's own x- headers beside it.
// The host answers 200 with the JSON result (null when there is none), or
// another status with the error text, which callers compare by content; so the
// text is the rejection itself, as a plain string.
// Large answers and bodies move through the byte channel where the page has
// it (./byte-channel); the command itself always goes on the scheme.

import { BODY_TICKET_HEADER, CHANNEL_BODY_BYTES, isTicketAnswer, pageByteChannel, TAKES_TICKETS_HEADER } from './byte-channel';

const COMMAND_ORIGIN = 'ipc://localhost/';
const RAW_TYPE = 'application/octet-stream';

export type CommandArguments = Record<string, unknown>;

export async function invoke<T>(command: string, args: CommandArguments = {}): Promise<T> {
  return send<T>(command, JSON.stringify(args), { 'Content-Type': 'application/json' });
}

export async function invokeRaw<T>(command: string, body: Uint8Array<ArrayBuffer>, headers: Record<string, string>): Promise<T> {
  const channel = pageByteChannel();
  if (channel !== null && body.byteLength >= CHANNEL_BODY_BYTES) {
    const ticket = await channel.put(body);
    return send<T>(command, null, { ...headers, 'Content-Type': RAW_TYPE, [BODY_TICKET_HEADER]: ticket });
  }
  return send<T>(command, body, { ...headers, 'Content-Type': RAW_TYPE });
}

async function send<T>(command: string, body: BodyInit | null, headers: Record<string, string>): Promise<T> {
  const channel = pageByteChannel();
  const sent = channel === null ? headers : { ...headers, [TAKES_TICKETS_HEADER]: '1' };
  const response = await fetch(COMMAND_ORIGIN + encodeURIComponent(command), { method: 'POST', body, headers: sent });
  if (response.status !== 200) throw await response.text();
  if (channel !== null && isTicketAnswer(response)) return (await channel.takeJson(await response.text())) as T;
  return (await response.json()) as T;
}
