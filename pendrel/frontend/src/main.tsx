import { render } from 'preact';
import { App } from './app';
import { installFileDrop } from './lib/fileDrop';
import { installPageLog } from './views/settings/pageLog';
import './styles.css';

installPageLog();
installFileDrop();
render(<App />, document.getElementById('app')!);
