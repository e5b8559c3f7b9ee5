import { createRoot } from 'react-dom/client';
import { StartupPlaceholder } from './boot/startup-placeholder';

const element = document.getElementById('root');
if (element) createRoot(element).render(<StartupPlaceholder />);
