// Texts of the program's local pages. The page's address carries the language as "lang"; the
// script sets the document's language and direction and fills every element marked with data-t,
// data-t-label or data-t-title.
(function () {
  'use strict';

  // Texts of the local pages (prompt and sign-in), keyed by language code.
  var TEXTS = {
    en: {
      detectedIn: "{app} detected",
      detected: "Call detected",
      prompt: "Start TALVEN for this call? Answers appear in a small window only you can see.",
      interview: "Interview",
      meeting: "Meeting",
      later: "Not now",
      signinTitle: "Sign in with a link",
      signinText: "Paste the one-time link from your email or administrator.",
      signinLabel: "Sign-in link",
      signinGo: "Continue",
      signinBad: "That is not a valid sign-in link for this app.",
    },
    sr: {
      detectedIn: "{app}: poziv je počeo",
      detected: "Poziv je počeo",
      prompt: "Pokrenuti TALVEN za ovaj poziv? Odgovori stižu u mali prozor koji vidiš samo ti.",
      interview: "Intervju",
      meeting: "Sastanak",
      later: "Ne sada",
      signinTitle: "Prijavi se linkom",
      signinText: "Nalepi jednokratni link iz imejla ili od administratora.",
      signinLabel: "Link za prijavu",
      signinGo: "Nastavi",
      signinBad: "Ovo nije ispravan link za prijavu u ovu aplikaciju.",
    },
    hr: {
      detectedIn: "{app}: poziv je počeo",
      detected: "Poziv je počeo",
      prompt: "Pokrenuti TALVEN za ovaj poziv? Odgovori stižu u mali prozor koji vidiš samo ti.",
      interview: "Razgovor za posao",
      meeting: "Sastanak",
      later: "Ne sada",
      signinTitle: "Prijavi se poveznicom",
      signinText: "Zalijepi jednokratnu poveznicu iz e-poruke ili od administratora.",
      signinLabel: "Poveznica za prijavu",
      signinGo: "Nastavi",
      signinBad: "Ovo nije ispravna poveznica za prijavu u ovu aplikaciju.",
    },
    de: {
      detectedIn: "{app}: Gespräch erkannt",
      detected: "Gespräch erkannt",
      prompt: "TALVEN für dieses Gespräch starten? Antworten kommen in ein kleines Fenster nur für dich.",
      interview: "Interview",
      meeting: "Meeting",
      later: "Nicht jetzt",
      signinTitle: "Mit einem Link anmelden",
      signinText: "Füge den Einmal-Link aus deiner E-Mail oder von deinem Administrator ein.",
      signinLabel: "Anmeldelink",
      signinGo: "Weiter",
      signinBad: "Das ist kein gültiger Anmeldelink für diese App.",
    },
    fr: {
      detectedIn: "{app} : appel détecté",
      detected: "Appel détecté",
      prompt: "Lancer TALVEN pour cet appel ? Les réponses s'affichent dans une petite fenêtre que vous seul voyez.",
      interview: "Entretien",
      meeting: "Réunion",
      later: "Pas maintenant",
      signinTitle: "Se connecter avec un lien",
      signinText: "Collez le lien à usage unique reçu par e-mail ou de votre administrateur.",
      signinLabel: "Lien de connexion",
      signinGo: "Continuer",
      signinBad: "Ce lien de connexion n'est pas valide pour cette application.",
    },
    es: {
      detectedIn: "{app}: llamada detectada",
      detected: "Llamada detectada",
      prompt: "¿Iniciar TALVEN para esta llamada? Las respuestas aparecen en una ventana pequeña que solo tú ves.",
      interview: "Entrevista",
      meeting: "Reunión",
      later: "Ahora no",
      signinTitle: "Iniciar sesión con un enlace",
      signinText: "Pega el enlace de un solo uso de tu correo o de tu administrador.",
      signinLabel: "Enlace de inicio de sesión",
      signinGo: "Continuar",
      signinBad: "Este no es un enlace de inicio de sesión válido para esta app.",
    },
    pt: {
      detectedIn: "{app}: chamada detectada",
      detected: "Chamada detectada",
      prompt: "Iniciar o TALVEN para esta chamada? As respostas aparecem em uma janela pequena que só você vê.",
      interview: "Entrevista",
      meeting: "Reunião",
      later: "Agora não",
      signinTitle: "Entrar com um link",
      signinText: "Cole o link de uso único do seu e-mail ou do seu administrador.",
      signinLabel: "Link de acesso",
      signinGo: "Continuar",
      signinBad: "Este não é um link de acesso válido para este app.",
    },
    id: {
      detectedIn: "{app}: panggilan terdeteksi",
      detected: "Panggilan terdeteksi",
      prompt: "Mulai TALVEN untuk panggilan ini? Jawaban muncul di jendela kecil yang hanya bisa Anda lihat.",
      interview: "Wawancara",
      meeting: "Rapat",
      later: "Jangan sekarang",
      signinTitle: "Masuk dengan tautan",
      signinText: "Tempel tautan sekali pakai dari email Anda atau dari administrator.",
      signinLabel: "Tautan masuk",
      signinGo: "Lanjutkan",
      signinBad: "Ini bukan tautan masuk yang valid untuk aplikasi ini.",
    },
    hi: {
      detectedIn: "{app}: कॉल का पता चला",
      detected: "कॉल का पता चला",
      prompt: "इस कॉल के लिए TALVEN शुरू करें? जवाब एक छोटी विंडो में दिखेंगे, जिसे सिर्फ़ आप देख सकते हैं।",
      interview: "इंटरव्यू",
      meeting: "मीटिंग",
      later: "अभी नहीं",
      signinTitle: "लिंक से साइन इन करें",
      signinText: "अपने ईमेल या एडमिन से मिला वन-टाइम लिंक पेस्ट करें।",
      signinLabel: "साइन-इन लिंक",
      signinGo: "जारी रखें",
      signinBad: "यह इस ऐप के लिए मान्य साइन-इन लिंक नहीं है।",
    },
    uk: {
      detectedIn: "{app}: виявлено дзвінок",
      detected: "Виявлено дзвінок",
      prompt: "Запустити TALVEN для цього дзвінка? Відповіді з’являться в маленькому вікні, яке бачите лише ви.",
      interview: "Співбесіда",
      meeting: "Зустріч",
      later: "Не зараз",
      signinTitle: "Вхід за посиланням",
      signinText: "Вставте одноразове посилання з вашого листа або від адміністратора.",
      signinLabel: "Посилання для входу",
      signinGo: "Продовжити",
      signinBad: "Це не дійсне посилання для входу в цей застосунок.",
    },
    ar: {
      detectedIn: "{app}: تم رصد مكالمة",
      detected: "تم رصد مكالمة",
      prompt: "هل تريد تشغيل TALVEN لهذه المكالمة؟ ستظهر الإجابات في نافذة صغيرة لا يراها أحد سواك.",
      interview: "مقابلة عمل",
      meeting: "اجتماع",
      later: "ليس الآن",
      signinTitle: "تسجيل الدخول برابط",
      signinText: "الصق الرابط الصالح لمرة واحدة من بريدك الإلكتروني أو من المسؤول.",
      signinLabel: "رابط تسجيل الدخول",
      signinGo: "متابعة",
      signinBad: "هذا ليس رابط تسجيل دخول صالحًا لهذا التطبيق.",
    },
  };

  var own = Object.prototype.hasOwnProperty;
  var requested = new URLSearchParams(window.location.search).get('lang');
  var code = requested !== null && own.call(TEXTS, requested) ? requested : 'en';

  var root = document.documentElement;
  root.lang = code === 'sr' ? 'sr-Latn' : code;
  root.dir = code === 'ar' ? 'rtl' : 'ltr';

  // The text of `key` in the page's language, else in English, else the key itself, with every
  // {name} replaced by values[name] when it is given.
  function talvenText(key, values) {
    var text = own.call(TEXTS[code], key) ? TEXTS[code][key] : own.call(TEXTS.en, key) ? TEXTS.en[key] : key;
    return String(text).replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
      return values && own.call(values, name) && values[name] !== undefined ? String(values[name]) : whole;
    });
  }
  window.talvenText = talvenText;

  function fill() {
    document.querySelectorAll('[data-t]').forEach(function (el) {
      el.textContent = talvenText(el.getAttribute('data-t'));
    });
    document.querySelectorAll('[data-t-label]').forEach(function (el) {
      el.setAttribute('aria-label', talvenText(el.getAttribute('data-t-label')));
    });
    var titled = document.querySelector('[data-t-title]');
    if (titled) document.title = talvenText(titled.getAttribute('data-t-title'));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fill);
  else fill();
})();
