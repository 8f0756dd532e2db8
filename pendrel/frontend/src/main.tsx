import { render } from 'preact';
import { App } from './app';
import { installPageLog } from './views/settings/pageLog';
import './styles.css';

installPageLog();
render(<App />, document.getElementById('app')!);
