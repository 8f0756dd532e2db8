// Preact runs effects after the next frame, with a timer as the fallback. A test file's
// last timers must run before its page is torn down, or they find the frame functions gone.
import { afterAll } from 'vitest';

afterAll(() => new Promise((resolve) => setTimeout(resolve, 200)));
