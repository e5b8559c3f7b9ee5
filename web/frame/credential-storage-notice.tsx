// Says when sign-ins last only for this session because the credential
// store keeps them in memory (a development build without the OS store).

import { credentialStore, STORAGE_MODE_KEY } from '../account';

function memoryOnly(): boolean {
  try {
    return credentialStore().get(STORAGE_MODE_KEY) === 'memory-only';
  } catch {
    return false;
  }
}

export function CredentialStorageNotice() {
  if (!memoryOnly()) return null;
  return (
    <div id="credential-storage-notice" className="notice" role="status">
      The OS credential store is unavailable in this development build. Your sign-in will last for this session only.
    </div>
  );
}
