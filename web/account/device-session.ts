// Seams of the desktop device session. The renewer (creating, renewing and
// revoking the session with the service) comes with the device-session work;
// until then these send nothing and change nothing, and the account session
// calls them where the renewer will run.

/** Renews the device session when due (or at once when forced). Sends nothing yet. */
export async function renewDesktopSession(_force = false): Promise<void> {}

/** Ends the device session of the token (or of the signed-in account). Sends nothing yet. */
export async function endDesktopSession(_token?: string | null): Promise<void> {}
