// The page's script of the window test for sound: it plays a tone through the page's audio
// (as any script of the page could), then an audio element of the page's own origin, and
// says what happened once both have settled ("TVA-TEST sound tried ...").
(async () => {
  const said = [];
  try {
    const context = new AudioContext();
    const tone = context.createOscillator();
    tone.connect(context.destination);
    tone.start();
    await context.resume();
    said.push('audio context ' + context.state);
  } catch (e) {
    said.push('audio context refused: ' + e.name);
  }
  try {
    await new Audio('tva://app/tone.wav').play();
    said.push('audio element playing');
  } catch (e) {
    said.push('audio element refused: ' + e.name);
  }
  console.log('TVA-TEST sound tried: ' + said.join('; '));
})();
