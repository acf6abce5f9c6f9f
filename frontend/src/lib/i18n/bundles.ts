// Every interface language's texts, carried in the page so that no render waits for one. The
// `tray` group has a file of its own per language: the core's tray table is made from those files.

import en from "./locales/en.json";
import zh from "./locales/zh.json";
import zh_TW from "./locales/zh-TW.json";
import es from "./locales/es.json";
import fr from "./locales/fr.json";
import de from "./locales/de.json";
import ja from "./locales/ja.json";
import ko from "./locales/ko.json";
import vi from "./locales/vi.json";
import pl from "./locales/pl.json";
import it from "./locales/it.json";
import ru from "./locales/ru.json";
import uk from "./locales/uk.json";
import pt from "./locales/pt.json";
import cs from "./locales/cs.json";
import tr from "./locales/tr.json";
import ar from "./locales/ar.json";
import he from "./locales/he.json";
import sv from "./locales/sv.json";
import bg from "./locales/bg.json";
import nl from "./locales/nl.json";
import ne from "./locales/ne.json";
import hi from "./locales/hi.json";
import da from "./locales/da.json";
import ca from "./locales/ca.json";
import id from "./locales/id.json";
import enTray from "./tray/en.json";
import zhTray from "./tray/zh.json";
import zh_TWTray from "./tray/zh-TW.json";
import esTray from "./tray/es.json";
import frTray from "./tray/fr.json";
import deTray from "./tray/de.json";
import jaTray from "./tray/ja.json";
import koTray from "./tray/ko.json";
import viTray from "./tray/vi.json";
import plTray from "./tray/pl.json";
import itTray from "./tray/it.json";
import ruTray from "./tray/ru.json";
import ukTray from "./tray/uk.json";
import ptTray from "./tray/pt.json";
import csTray from "./tray/cs.json";
import trTray from "./tray/tr.json";
import arTray from "./tray/ar.json";
import heTray from "./tray/he.json";
import svTray from "./tray/sv.json";
import bgTray from "./tray/bg.json";
import nlTray from "./tray/nl.json";
import neTray from "./tray/ne.json";
import hiTray from "./tray/hi.json";
import daTray from "./tray/da.json";
import caTray from "./tray/ca.json";
import idTray from "./tray/id.json";

export type Bundle = { [key: string]: string | Bundle };

export const bundles: Record<string, Bundle> = {
  en: { ...en, tray: enTray },
  zh: { ...zh, tray: zhTray },
  "zh-TW": { ...zh_TW, tray: zh_TWTray },
  es: { ...es, tray: esTray },
  fr: { ...fr, tray: frTray },
  de: { ...de, tray: deTray },
  ja: { ...ja, tray: jaTray },
  ko: { ...ko, tray: koTray },
  vi: { ...vi, tray: viTray },
  pl: { ...pl, tray: plTray },
  it: { ...it, tray: itTray },
  ru: { ...ru, tray: ruTray },
  uk: { ...uk, tray: ukTray },
  pt: { ...pt, tray: ptTray },
  cs: { ...cs, tray: csTray },
  tr: { ...tr, tray: trTray },
  ar: { ...ar, tray: arTray },
  he: { ...he, tray: heTray },
  sv: { ...sv, tray: svTray },
  bg: { ...bg, tray: bgTray },
  nl: { ...nl, tray: nlTray },
  ne: { ...ne, tray: neTray },
  hi: { ...hi, tray: hiTray },
  da: { ...da, tray: daTray },
  ca: { ...ca, tray: caTray },
  id: { ...id, tray: idTray },
};
