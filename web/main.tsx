import { createRoot } from 'react-dom/client';
import { TEST_BUILD } from './build-settings';
import { StartupPlaceholder } from './boot/startup-placeholder';
import { beginBootTrace, startBootAliveTimer, traceBootStep } from './lib/boot-trace';
import { loadCredentialStore } from './account/active-credential-store';

// First of all, so that a start that hangs or crashes from here on leaves its steps.
beginBootTrace();
startBootAliveTimer();

if (TEST_BUILD) void import('./testing/page-hooks/test-hooks').then((hooks) => hooks.installTestHooks());

const element = document.getElementById('root');
if (element) createRoot(element).render(<StartupPlaceholder />);

// Without the host's record the interface still starts, signed out.
void loadCredentialStore().catch((error: unknown) => {
  traceBootStep('credentials.loadError', { message: String(error) });
});
