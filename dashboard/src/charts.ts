// Small live charts of the machine: the last minute of each series.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

const keep = 60;

export class Chart {
  private data: number[][];
  private plot: uPlot;

  // unit: a value as the legend shows it; tick: shorter, for the axis.
  constructor(
    parent: HTMLElement,
    title: string,
    series: string[],
    unit: (v: number) => string,
    tick: (v: number) => string = unit,
  ) {
    const box = document.createElement("div");
    box.className = "chart";
    box.dataset.title = title;
    parent.appendChild(box);
    this.data = [[], ...series.map(() => [])];
    const colors = ["#1f6feb", "#d1242f", "#1a7f37", "#9a6700", "#8250df"];
    this.plot = new uPlot(
      {
        title,
        width: Math.min(360, Math.max(240, parent.clientWidth - 16)),
        height: 140,
        legend: { live: false },
        scales: { x: { time: true }, y: { range: (_u, _min, max) => [0, Math.max(max, 1)] } },
        axes: [{ show: false }, { size: 66, values: (_u, vals) => vals.map((v) => tick(v)) }],
        series: [
          { label: "time" },
          ...series.map((label, i) => ({
            label,
            stroke: colors[i % colors.length],
            width: 1.5,
            value: (_u: uPlot, v: number | null) => (v == null ? "-" : unit(v)),
          })),
        ],
      },
      this.data as uPlot.AlignedData,
      box,
    );
  }

  push(at: number, values: number[]) {
    this.data[0].push(at);
    values.forEach((v, i) => this.data[i + 1].push(v));
    if (this.data[0].length > keep) for (const s of this.data) s.shift();
    this.plot.setData(this.data as uPlot.AlignedData);
  }

  get points(): number {
    return this.data[0].length;
  }
}
