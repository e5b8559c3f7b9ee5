// The shell's command call. A command is a POST to
// "ipc://localhost/" + the percent-encoded command name:
// - JSON arguments: body JSON.stringify(args), Content-Type application/json;
// - raw bodies: the bytes themselves, Content-Type application/octet-stream,
//   with the command's own x- headers beside it.
// The host answers 200 with the JSON result (null when there is none), or
// another status with the error text, which callers compare by content; so the
// text is the rejection itself, as a plain string.

const COMMAND_ORIGIN = 'ipc://localhost/';

export type CommandArguments = Record<string, unknown>;

export async function invoke<T>(command: string, args: CommandArguments = {}): Promise<T> {
  return send<T>(command, JSON.stringify(args), { 'Content-Type': 'application/json' });
}

export async function invokeRaw<T>(command: string, body: Uint8Array<ArrayBuffer>, headers: Record<string, string>): Promise<T> {
  return send<T>(command, body, { ...headers, 'Content-Type': 'application/octet-stream' });
}

async function send<T>(command: string, body: BodyInit, headers: Record<string, string>): Promise<T> {
  const response = await fetch(COMMAND_ORIGIN + encodeURIComponent(command), { method: 'POST', body, headers });
  if (response.status !== 200) throw await response.text();
  return (await response.json()) as T;
}
