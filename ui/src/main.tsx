import { render } from 'preact';
import { Brand } from './brand';
import './style.css';

function App() {
  return (
    <main class="splash">
      <Brand />
    </main>
  );
}

const root = document.getElementById('root');
if (root) render(<App />, root);
