// The interface's one stylesheet, loaded with the entry so no screen waits
// for its look.
import './app.css';
