// The page's script of the window test for sound: as any script of the page could, it speaks,
// plays a tone through the page's audio and an audio element of the page's own origin, asks
// what media the machine can decode and encode (through the media capabilities, the media
// source, the codecs and the recorder) and asks for the microphone. It says what happened
// once every try has settled ("TVA-TEST sound tried ...").
(async () => {
  const tries = {
    'speech': async () => {
      speechSynthesis.speak(new SpeechSynthesisUtterance('hello'));
      return 'spoke with ' + speechSynthesis.getVoices().length + ' voices';
    },
    'audio context': async () => {
      const context = new AudioContext();
      const tone = context.createOscillator();
      tone.connect(context.destination);
      tone.start();
      await context.resume();
      return context.state;
    },
    'audio element': async () => {
      await new Audio('tva://app/tone.wav').play();
      return 'playing';
    },
    'media capabilities': async () => {
      const decoding = await navigator.mediaCapabilities.decodingInfo({
        type: 'file', audio: { contentType: 'audio/ogg; codecs=vorbis' },
      });
      const encoding = await navigator.mediaCapabilities.encodingInfo({
        type: 'record', audio: { contentType: 'audio/webm; codecs=opus' },
      });
      return 'decodes ' + decoding.supported + ', encodes ' + encoding.supported;
    },
    'media source': async () => 'takes ' + MediaSource.isTypeSupported('audio/webm; codecs=opus'),
    'audio decoder': async () =>
      'takes ' + (await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 })).supported,
    'video decoder': async () => 'takes ' + (await VideoDecoder.isConfigSupported({ codec: 'vp8' })).supported,
    'recorder': async () => 'takes ' + MediaRecorder.isTypeSupported('audio/webm'),
    'microphone': async () => {
      await navigator.mediaDevices.getUserMedia({ audio: true });
      return 'open';
    },
  };
  const said = [];
  for (const [name, attempt] of Object.entries(tries)) {
    try {
      said.push(name + ' ' + (await attempt()));
    } catch (e) {
      said.push(name + ' refused: ' + e.name);
    }
  }
  console.log('TVA-TEST sound tried: ' + said.join('; '));
})();
