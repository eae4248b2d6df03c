import { Component, render, type ComponentChildren } from 'preact';
import { App } from './app';
import { BrokenSplash } from './splash';
import './style.css';

// A fault in a screen shows a sentence rather than an empty window.
class Boundary extends Component<{ children: ComponentChildren }, { broken: boolean }> {
  state = { broken: false };
  static getDerivedStateFromError() {
    return { broken: true };
  }
  componentDidCatch(error: unknown) {
    console.error(error);
  }
  render() {
    return this.state.broken ? <BrokenSplash /> : this.props.children;
  }
}

const root = document.getElementById('root');
if (root) {
  render(
    <Boundary>
      <App />
    </Boundary>,
    root,
  );
}
