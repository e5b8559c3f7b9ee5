// The page's entry: composes the start-up of web/boot, in its fixed order. In
// a test build it also installs what the end-to-end tests reach from page
// script, the one import of web/testing outside test code.
import { startApp } from './boot/start-app';
import { TEST_BUILD } from './build-settings';

startApp(TEST_BUILD ? () => import('./testing/page-hooks/test-hooks').then((hooks) => hooks.installTestHooks()) : undefined);
