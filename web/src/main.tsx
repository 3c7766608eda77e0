import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { LazyMotion } from 'framer-motion';
import './main.css';

const loadMotionFeatures = () => import('./motion-features').then((m) => m.default);

// Until the mail application mounts here, the window shows the shell connection it would use.
function App() {
  const [daemon, setDaemon] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    import('./shims/core')
      .then(({ invoke }) => invoke<string>('gui_api_base'))
      .then((base) => live && setDaemon(base))
      .catch(() => live && setDaemon(null));
    return () => {
      live = false;
    };
  }, []);
  return (
    <main className="pavo-shell-status">
      <h1>PAVO Mail</h1>
      {daemon && <p>{daemon}</p>}
    </main>
  );
}

const root = document.getElementById('pavo-mail-root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <LazyMotion features={loadMotionFeatures}>
        <App />
      </LazyMotion>
    </StrictMode>,
  );
}
