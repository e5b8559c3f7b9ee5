// Where the parts still to come plug into the app root. Each is a named
// stand-in that does nothing yet; the work that builds the part replaces its
// line here with the real one (an import from the part's folder).

/** The export notice: the last verified recovery copy, whatever the gate shows. */
export { ExportNotice } from '../export';

/** Follows the open workspace's logo with the window icon; mounted inside the workspace screen. */
export { AppIconFollower } from '../settings';

/** The desktop update controller the workspace screen launches. */
export { workspaceUpdater as desktopUpdater } from './update-controller';
