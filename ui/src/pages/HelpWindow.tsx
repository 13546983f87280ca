// Step-by-step help (window "help-window").
import { useState } from "react";
import { bridge } from "../ipc/bridge";

const STEPS: { title: string; text: string }[] = [
  { title: "选择录制内容", text: "在主界面选择「全屏」「窗口」或「仅声音」。多显示器时，从列表中选择要录制的屏幕。" },
  { title: "设置声音", text: "打开「系统声音」可录制电脑播放的声音；打开「麦克风」并选择设备可录制你的讲解，下方的音量条会随声音跳动。" },
  { title: "选择格式与保存位置", text: "默认保存为 MP4。选择 GIF 时，录制最长 30 秒。保存位置默认为桌面上的「brisko录屏文件」文件夹。" },
  { title: "开始录制", text: "点击「开始录制」后有 3 秒倒计时，随后出现录制工具栏，显示已录制时长。" },
  { title: "暂停与继续", text: "录制中可随时暂停；继续录制后，各片段保存在与录制文件同名的文件夹中，停止时可合并为一个文件。" },
  { title: "停止与查看", text: "点击「停止」结束录制，在完成面板中可打开所在文件夹或进行编辑。" },
];

export function HelpWindowComponent() {
  const [step, setStep] = useState(0);
  const b = bridge();
  const s = STEPS[step];
  return (
    <div className="page help-page">
      <header className="titlebar">
        <span className="app-name">使用帮助</span>
        <span className="spacer" />
        <button type="button" onClick={() => void b.closeWindow()}>
          关闭
        </button>
      </header>
      <ol className="steps" aria-label="步骤">
        {STEPS.map((x, i) => (
          <li key={x.title} className={i === step ? "active" : i < step ? "done" : ""}>
            <button type="button" onClick={() => setStep(i)} aria-current={i === step ? "step" : undefined}>
              {i + 1}
            </button>
          </li>
        ))}
      </ol>
      <section className="card help-card" aria-live="polite">
        <h2>
          第 {step + 1} 步：{s.title}
        </h2>
        <p>{s.text}</p>
      </section>
      <div className="button-row">
        <button type="button" onClick={() => setStep(Math.max(0, step - 1))} disabled={step === 0}>
          上一步
        </button>
        {step < STEPS.length - 1 ? (
          <button type="button" className="primary" onClick={() => setStep(step + 1)}>
            下一步
          </button>
        ) : (
          <button type="button" className="primary" onClick={() => void b.closeWindow()}>
            开始使用
          </button>
        )}
      </div>
    </div>
  );
}
