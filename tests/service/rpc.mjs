// The stub's RPC actions behind POST "/api/rpc/run": {action, identity?,
// input?, fields?, metadataFields?} in, {success, data, metadata?} or
// {success: false, errors} out (status 200 either way). Actions that act for
// an account need a good bearer token; a bad one is answered 401, as the
// service would before any action runs.
import { deviceContextActions } from './device-context.mjs';
import { challengeOf } from './model.mjs';

const DEVICE_FIELDS = [
  'id',
  'installationHandle',
  'label',
  'clientKind',
  'osFamily',
  'browserFamily',
  'lastReportedAppVersion',
  'lastConnectedAt',
  'firstAuthenticatedAt',
  'revokedAt',
  'online',
];
const DEVICE_LABEL_MAX = 80;

export function rpcError(type, message, vars = {}) {
  return { type, message, shortMessage: message, vars, fields: [], path: [], details: {} };
}

const refused = (type, message, vars) => ({ success: false, errors: [rpcError(type, message, vars)] });

// The requested fields of a row, in the order asked; every field when none are.
function pick(row, fields) {
  if (!Array.isArray(fields)) return { ...row };
  return Object.fromEntries(fields.filter((field) => field in row).map((field) => [field, row[field]]));
}

// Where a sign-in's token and family id go: metadata (what the service does
// today), data, both, or nowhere (a broken reply); a switch of the stub
// moves them.
function signedIn(model, account, family, request) {
  const { token } = model.issueAccessToken(account.id, { familyId: family.id });
  const secrets = pick({ token, deviceSessionFamilyId: family.id }, request.metadataFields);
  const placement = model.state.tokenPlacement;
  const data = pick(model.profileOf(account), request.fields);
  return {
    success: true,
    data: placement === 'data' || placement === 'both' ? { ...data, ...secrets } : data,
    ...(placement === 'metadata' || placement === 'both' ? { metadata: secrets } : {}),
  };
}

const signInActions = {
  sign_in_with_password(model, request) {
    const input = request.input ?? {};
    const account = model.accountByEmail(input.email);
    if (!account || account.password !== input.password) return refused('authentication_failed', 'Invalid email or password.');
    if (!account.confirmed) return refused('account_unconfirmed', 'Confirm your email first.');
    if (account.requiresVerification) {
      const attempt = model.state.attempts.get(input.passwordAttemptId);
      const usable =
        attempt &&
        !attempt.used &&
        attempt.verified &&
        attempt.expiresAt > model.state.now() &&
        attempt.email.toLowerCase() === account.email.toLowerCase() &&
        typeof input.passwordVerifier === 'string' &&
        challengeOf(input.passwordVerifier) === attempt.challenge;
      if (!usable) return refused('verification_required', 'Sign-in verification is required.');
      attempt.used = true;
    }
    return signedIn(model, account, model.openFamily(account.id, 'password'), request);
  },

  sign_in_with_magic_link(model, request) {
    const link = model.state.magicLinks.get(request.input?.token);
    if (!link) return refused('magic_link_invalid', 'This link is not valid.');
    if (link.spent) return refused('magic_link_spent', 'This link has already been used.');
    if (link.expiresAt <= model.state.now()) return refused('magic_link_expired', 'This link has expired.');
    const account = model.state.accounts.get(link.accountId);
    if (!account) return refused('magic_link_invalid', 'This link is not valid.');
    if (!account.confirmed) return refused('account_unconfirmed', 'Confirm your email first.');
    link.spent = true;
    return signedIn(model, account, model.openFamily(account.id, 'magic-link'), request);
  },
};

function ownDevice(model, who, deviceId) {
  const device = model.state.devices.get(deviceId);
  return device && device.accountId === who.accountId ? device : null;
}

const accountActions = {
  stop_awaiting_attach(model, request, who) {
    if (request.identity !== who.accountId) return refused('forbidden', 'Not your account.');
    if (who.account.awaitingAttachFrom === request.input?.from) who.account.awaitingAttachFrom = null;
    return { success: true, data: pick({ id: who.accountId }, request.fields) };
  },

  register_device(model, request, who) {
    const input = request.input ?? {};
    if (typeof input.installationHandle !== 'string' || input.installationHandle === '') {
      return refused('invalid_input', 'An installation handle is required.');
    }
    const device = model.registerDevice(who.accountId, input);
    if (!device) return refused('invalid_session_family', 'That session does not belong to this account.');
    return { success: true, data: pick({ id: device.id }, request.fields) };
  },

  list_my_devices(model, request, who) {
    const rows = model.devicesOf(who.accountId).map((device) => pick(pick(device, DEVICE_FIELDS), request.fields ?? DEVICE_FIELDS));
    return { success: true, data: rows };
  },

  rename_device(model, request, who) {
    const device = ownDevice(model, who, request.identity);
    if (!device) return refused('not_found', 'That device was not found.');
    const label = request.input?.label;
    if (typeof label !== 'string' || label.length > DEVICE_LABEL_MAX) {
      return refused('invalid_label', 'A device name has at most %{max} characters.', { max: DEVICE_LABEL_MAX });
    }
    device.label = label === '' ? null : label;
    return { success: true, data: pick({ id: device.id }, request.fields) };
  },

  revoke_device(model, request, who) {
    const device = ownDevice(model, who, request.identity);
    if (!device) return refused('not_found', 'That device was not found.');
    model.revokeDevice(device);
    return { success: true, data: pick({ id: device.id }, request.fields) };
  },

  revoke_other_devices(model, request, who) {
    const keep = request.input?.exceptDeviceId;
    for (const device of model.devicesOf(who.accountId)) if (device.id !== keep) model.revokeDevice(device);
    return { success: true, data: {} };
  },

  revoke_all_devices(model, request, who) {
    for (const device of model.devicesOf(who.accountId)) model.revokeDevice(device);
    return { success: true, data: {} };
  },

  delete_own_account(model, request, who) {
    if (request.identity !== who.accountId) return refused('forbidden', 'Not your account.');
    model.deleteAccount(who.accountId);
    return { success: true, data: {} };
  },
};

export const RPC_ACTIONS = [...Object.keys(signInActions), ...Object.keys(accountActions), ...Object.keys(deviceContextActions)];

export function runRpc(model, request, bearer) {
  const action = request?.action;
  if (Object.hasOwn(signInActions, action)) return { status: 200, body: signInActions[action](model, request) };
  if (Object.hasOwn(accountActions, action)) {
    const who = model.authenticate(bearer);
    if (!who) return { status: 401, body: { error: 'unauthenticated' } };
    return { status: 200, body: accountActions[action](model, request, who) };
  }
  if (Object.hasOwn(deviceContextActions, action)) {
    const who = model.authenticate(bearer);
    if (!who) return { status: 401, body: { error: 'unauthenticated' } };
    return { status: 200, body: deviceContextActions[action](model, request, who, refused) };
  }
  return { status: 200, body: refused('unknown_action', 'Unknown action %{action}.', { action: String(action) }) };
}
