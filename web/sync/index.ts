// The sync subsystem as the rest of the interface reaches it. For now: the
// service origin, the requests to it, the RPC client and the account events.

export { API_URL, AUTH_URL, SITE_URL, siteUrl, withOrigin } from './service-origin';
export { apiFetch, apiFetchWithTimeout, SERVICE_REQUEST_TIMEOUT_MS, type ServiceFetch } from './api-fetch';
export {
  firstErrorMessage,
  networkErrorReply,
  RPC_PATH,
  RpcClient,
  type RpcError,
  type RpcOptions,
  type RpcReply,
  type RpcRequest,
} from './rpc-client';
export { deliverAccountEvent, onAccountEvent, type AccountEventArea, type AccountEventListener } from './account-events';
