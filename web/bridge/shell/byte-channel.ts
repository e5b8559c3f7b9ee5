// The byte channel beside the command scheme (src/shell/byte_channel.h). The
// scheme carries every command; WebKit moves a scheme answer or body in small
// pieces of shared memory each, so a large one runs near a tenth of an
// in-page copy. Where the host's web-process extension defined the channel
// (the app's own main frame only), a large answer comes back as a one-time
// ticket that the page redeems here, and a large raw body is put here first
// and named by its ticket on the command. Without it every command takes the
// scheme alone, as before.

/** The answer's media type when its body is a ticket. */
export const TICKET_TYPE = 'application/x-halvane-ticket';
/** Tells the host that this page can redeem a ticket. */
export const TAKES_TICKETS_HEADER = 'x-halvane-bytes';
/** Names a body put through the channel. */
export const BODY_TICKET_HEADER = 'x-halvane-body';
/**
 * Raw bodies of this many bytes or more take the channel. Below it the
 * scheme's one round trip is about as fast or faster (bench/transport.mjs,
 * transport_threshold_body_*: the channel's two round trips cost more up to
 * 256–512 KiB under load, and less from 1 MiB on). The host keeps its own
 * bound for answers (kChannelAnswerBytes).
 */
export const CHANNEL_BODY_BYTES = 1024 * 1024;

export interface PageByteChannel {
  /** The bytes of an answer, once. */
  take(ticket: string): Promise<ArrayBuffer>;
  /** An answer of JSON text, as a value, once. */
  takeJson(ticket: string): Promise<unknown>;
  /** Keeps bytes for one command's body; answers the ticket it names them by. */
  put(bytes: Uint8Array): Promise<string>;
}

declare global {
  interface Window {
    __HALVANE_BYTES__?: PageByteChannel;
  }
}

/** The channel, or null where the extension did not define it. */
export function pageByteChannel(): PageByteChannel | null {
  return typeof window === 'undefined' ? null : (window.__HALVANE_BYTES__ ?? null);
}

/** Whether an answer's body is a ticket for the channel. */
export function isTicketAnswer(response: Response): boolean {
  return response.headers.get('Content-Type')?.startsWith(TICKET_TYPE) ?? false;
}
