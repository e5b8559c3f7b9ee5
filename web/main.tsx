import { createRoot } from 'react-dom/client';
import { TEST_BUILD } from './build-settings';
import { StartupPlaceholder } from './boot/startup-placeholder';

if (TEST_BUILD) void import('./testing/test-hooks').then((hooks) => hooks.installTestHooks());

const element = document.getElementById('root');
if (element) createRoot(element).render(<StartupPlaceholder />);
