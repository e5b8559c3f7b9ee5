// The parts of other folders the app root mounts, in one place: the export
// notice, the window icon's follower and the update controller.

/** The export notice: the last verified recovery copy, whatever the gate shows. */
export { ExportNotice } from '../export';

/** Follows the open workspace's logo with the window icon; mounted inside the workspace screen. */
export { AppIconFollower } from '../settings';

/** The desktop update controller the workspace screen launches. */
export { workspaceUpdater as desktopUpdater } from './update-controller';
